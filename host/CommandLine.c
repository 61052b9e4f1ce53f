/* qelhost's command line and its help text. */

#include <stdio.h>

#include "CommandLine.h"
#include "HostSupport.h"
#include "QelhostHelp.h"

/* Both made from qelhost-reference.txt, the text of the release's README. */
static const char kUsage[] = QELHOST_USAGE;
static const char kHelp[] = QELHOST_HELP;

static int IsHelpOption(const char *arg) {
    return SameWord(arg, "--help") || SameWord(arg, "-h") || SameWord(arg, "-?") ||
           SameWord(arg, "/?") || SameWord(arg, "/h") || SameWord(arg, "/help");
}

static int IsVersionOption(const char *arg) {
    return SameWord(arg, "--version") || SameWord(arg, "-v") || SameWord(arg, "/version");
}

/* Prints the reason, the word filled in, and the synopsis; gives 0. */
static int BadUsage(const char *format, const char *word) {
    fputs("qelhost: ", stderr);
    fprintf(stderr, format, word);
    fprintf(stderr, "\n%s", kUsage);
    return 0;
}

void PrintHelp(void) {
    printf("%s%s", kUsage, kHelp);
}

int ParseCommandLine(int argc, char **argv, CommandLine *line) {
    line->driver = line->response = line->tempFolder = line->mode = NULL;
    line->requireSources = 0;
    if (argc >= 2 && IsHelpOption(argv[1])) {
        line->command = COMMAND_HELP;
        return 1;
    }
    if (argc >= 2 && IsVersionOption(argv[1])) {
        if (argc > 3)
            return BadUsage("--version takes at most a driver; got also '%s'", argv[3]);
        line->command = COMMAND_VERSION;
        line->driver = argc == 3 ? argv[2] : NULL;
        return 1;
    }
    if (argc >= 2 && argv[1][0] == '-')
        return BadUsage("unknown option '%s'", argv[1]);
    if (argc < 2)
        return BadUsage("no driver and no command given%s", "");
    if (argc < 3)
        return BadUsage("no command after the driver '%s'", argv[1]);

    const char *command = argv[2];
    if (SameWord(command, "name")) {
        line->command = COMMAND_NAME;
    } else if (SameWord(command, "usage")) {
        line->command = COMMAND_USAGE;
    } else if (SameWord(command, "get-original")) {
        line->command = COMMAND_GET_ORIGINAL;
    } else if (SameWord(command, "sources")) {
        line->command = COMMAND_SOURCES;
    } else {
        return BadUsage("unknown command '%s': the commands are name, usage, get-original and "
                        "sources",
                        command);
    }
    if (line->command != COMMAND_GET_ORIGINAL && argc > 3)
        return BadUsage(line->command == COMMAND_NAME ? "name takes nothing after it; got '%s'"
                        : line->command == COMMAND_USAGE
                            ? "usage takes nothing after it; got '%s'"
                            : "sources takes nothing after it; got '%s'",
                        argv[3]);
    line->driver = argv[1];
    /* The option comes first, so that any RESPONSE stays a file name. */
    if (line->command == COMMAND_GET_ORIGINAL && argc > 3 &&
        SameWord(argv[3], "--require-sources")) {
        line->requireSources = 1;
        ++argv;
        --argc;
    }
    if (line->command == COMMAND_GET_ORIGINAL && argc == 3)
        return BadUsage("get-original needs RESPONSE and TEMPFOLDER; got neither%s", "");
    if (line->command == COMMAND_GET_ORIGINAL && argc == 4)
        return BadUsage("get-original needs RESPONSE and TEMPFOLDER; got only RESPONSE '%s'",
                        argv[3]);
    if (line->command == COMMAND_GET_ORIGINAL && argc > 6)
        return BadUsage("get-original takes RESPONSE, TEMPFOLDER and MODE; got also '%s'", argv[6]);
    if (line->command == COMMAND_GET_ORIGINAL) {
        line->response = argv[3];
        line->tempFolder = argv[4];
        line->mode = argc > 5 ? argv[5] : NULL;
    }
    return 1;
}
