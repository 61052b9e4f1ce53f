/* qelhost's command line: which command, with which words, and the help
   text. A bad command line is told on stderr before anything is loaded. */
#ifndef QELHOST_COMMANDLINE_H
#define QELHOST_COMMANDLINE_H

typedef enum HostCommand {
    COMMAND_HELP,
    COMMAND_VERSION,
    COMMAND_NAME,
    COMMAND_USAGE,
    COMMAND_GET_ORIGINAL,
    COMMAND_SOURCES,
} HostCommand;

typedef struct CommandLine {
    HostCommand command;
    char *driver;       /* as given; null for --version without a driver */
    char *response;     /* get-original: "-" for standard output */
    char *tempFolder;   /* get-original */
    char *mode;         /* get-original: null when none was given */
    int requireSources; /* get-original --require-sources */
} CommandLine;

/* 1 with `line` filled, or 0 after telling on stderr what is wrong, with
   the synopsis: then qelhost exits with QELHOST_EXIT_USAGE. */
int ParseCommandLine(int argc, char **argv, CommandLine *line);

/* The synopsis and the help text, on stdout. */
void PrintHelp(void);

#endif
