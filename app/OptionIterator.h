#pragma once

#include <cstddef>

// A generic walk over a command line against a table of options.
enum OptionKind { OPTION_HELP = 0, OPTION_COMMAND = 1, OPTION_PARAMETER = 2 };

struct OptionSpec {
    const char* text; // "-OVERRIDE"
    OptionKind kind;
    bool takesArgument;
};

struct OptionMatch {
    int row = -1;               // index into the table; -1 on error
    const char* word = nullptr; // the command-line word as given
    const char* argument = nullptr;
    bool error = false; // unknown, ambiguous, missing or unexpected argument
};

// Words that do not begin with "-" are passed over. A word matches a row exactly, or as the
// leading part of exactly one row ("-OVER"). "-x=value" gives the argument inline; otherwise
// an option with an argument takes the next word, unless that word is missing or is itself
// an option (an error, and the next word is then read as an option).
class OptionIterator {
  public:
    OptionIterator(const OptionSpec* table, size_t rows, int argc, char** argv)
        : table_(table), rows_(rows), argc_(argc), argv_(argv) {}

    // False when the command line is used up.
    bool Next(OptionMatch& match);

  private:
    int FindRow(const char* name, size_t length) const;

    const OptionSpec* table_;
    size_t rows_;
    int argc_;
    char** argv_;
    int index_ = 1;
};
