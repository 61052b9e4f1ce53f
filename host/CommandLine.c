/* qelhost's command line and its help text. */

#include <stdio.h>

#include "CommandLine.h"
#include "HostSupport.h"

/* Shared by two outputs: BadUsage prints it to standard error after the reason, PrintHelp to
   standard output ahead of kHelp. */
static const char kUsage[] = "usage: qelhost DRIVER.dll name\n"
                             "       qelhost DRIVER.dll usage\n"
                             "       qelhost DRIVER.dll get-original [--require-sources] "
                             "RESPONSE|- TEMPFOLDER [MODE]\n"
                             "       qelhost DRIVER.dll sources\n"
                             "       qelhost --version [DRIVER.dll]\n"
                             "       qelhost --help | /?\n";

/* DRIVER_FILE is joined in by literal concatenation, so it must be a string literal. A new command
   or option needs its place here, in kUsage, in ParseCommandLine and, for a command, in the
   message listing them. */
static const char kHelp[] =
    "\n"
    "Loads DRIVER.dll and calls one of its exports:\n"
    "  name          QelResGetName: prints the resource name\n"
    "  usage         QelResUsage: prints the driver's usage text\n"
    "  get-original  QelResGetOriginal: the driver writes its response to the\n"
    "                file RESPONSE (\"-\": standard output) and its temporary\n"
    "                file into TEMPFOLDER; MODE is passed on as given (the\n"
    "                driver's usage text tells which it takes)\n"
    "  sources       asks the two sources of a get-original request as the\n"
    "                driver does, the service for the active computers and the\n"
    "                replicated list, and prints a line for each and the lines\n"
    "                of the list a request makes of them; writes no file. A\n"
    "                request takes a source it cannot read as empty. Costs\n"
    "                one more service request and one more parse of the list\n"
    "  --require-sources  get-original: after the request returned 1, asks the\n"
    "                sources as sources does, at the same cost, and exits with\n"
    "                4 when one could not be read, with a line naming it; the\n"
    "                list file is written all the same\n"
    "  --version     the version and machine of qelhost and of DRIVER.dll (by\n"
    "                default the " DRIVER_FILE " beside qelhost), from its version\n"
    "                resource and headers, and the file taken for each DLL it\n"
    "                needs; exit status 3 when DRIVER.dll is missing, cannot\n"
    "                be read or is not a Windows image\n"
    "Commands and options take any letter case. The DLLs a driver needs are\n"
    "taken beside qelhost.exe first, then from PATH's full-path folders in\n"
    "PATH's order; not beside the driver, not from the current folder.\n"
    "Status lines start with \"qelhost:\" and go to standard error.\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the request failed: the driver's export reported a failure\n"
    "  2  bad usage: nothing was loaded\n"
    "  3  the driver could not be loaded, or it lacks the export (--version:\n"
    "     it cannot be read as a Windows image)\n"
    "  4  sources, --require-sources: a source of the list could not be read\n"
    "  5  the driver crashed, or a DLL it needs, or qelhost: qelhost names\n"
    "     the exception, where it happened and whose code that is; send\n"
    "     those lines with those of qelhost --version DRIVER.dll and the\n"
    "     PDB that matches the driver\n";

/* Tested against the first argument only; after a driver, "--help" is an unknown command. */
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
    /* The format must hold exactly one %s. A message with no word to show ends in %s and passes
       "". The user's word goes in as an argument, so a percent sign in it prints as it is. */
    fprintf(stderr, format, word);
    fprintf(stderr, "\n%s", kUsage);
    /* Lets ParseCommandLine report and fail in one return statement. */
    return 0;
}

void PrintHelp(void) {
    printf("%s%s", kUsage, kHelp);
}

/* Gives 1 with the line filled in, or 0 once BadUsage has printed why; after 0 the command may be
   unset. The texts are pointers into argv, not copies, so argv must outlive the line. */
int ParseCommandLine(int argc, char **argv, CommandLine *line) {
    /* Cleared first, so that whatever the chosen command does not use stays null or 0. */
    line->driver = line->response = line->tempFolder = line->mode = NULL;
    line->requireSources = 0;
    /* Comes before every count check, so further arguments after a help option are ignored. */
    if (argc >= 2 && IsHelpOption(argv[1])) {
        line->command = COMMAND_HELP;
        return 1;
    }
    if (argc >= 2 && IsVersionOption(argv[1])) {
        if (argc > 3)
            return BadUsage("--version takes at most a driver; got also '%s'", argv[3]);
        line->command = COMMAND_VERSION;
        /* Null means that no driver was named. */
        line->driver = argc == 3 ? argv[2] : NULL;
        return 1;
    }
    /* Must follow the help and version tests, whose dashed words it would otherwise refuse. A
       slash word they do not know passes and is taken as the driver. */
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
    /* get-original is ruled out here, so the last message can only be for sources. */
    if (line->command != COMMAND_GET_ORIGINAL && argc > 3)
        return BadUsage(line->command == COMMAND_NAME ? "name takes nothing after it; got '%s'"
                        : line->command == COMMAND_USAGE
                            ? "usage takes nothing after it; got '%s'"
                            : "sources takes nothing after it; got '%s'",
                        argv[3]);
    /* Taken before the shift below, after which argv[1] is the command word. */
    line->driver = argv[1];
    /* The option comes first, so that any RESPONSE stays a file name. */
    if (line->command == COMMAND_GET_ORIGINAL && argc > 3 &&
        SameWord(argv[3], "--require-sources")) {
        line->requireSources = 1;
        /* Shifting by one keeps the indices below the same with or without the option. For "d.dll
           get-original --require-sources out tmp" argc drops from 6 to 5, argv[3] is "out" and
           argv[4] is "tmp". */
        ++argv;
        --argc;
    }
    /* The counts are those after the shift: 3 is neither folder nor response, even with the option
       given, 4 is RESPONSE alone, 5 is both, 6 adds MODE. */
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
        /* MODE is not checked here; null tells that none was given, which differs from an empty
           argument. */
        line->mode = argc > 5 ? argv[5] : NULL;
    }
    return 1;
}
