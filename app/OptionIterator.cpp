/*
 * Each Next call skips words that are not options, resolves the next one against the table with
 * FindRow, then attaches its argument; index_ persists across calls and starts at 1, past the
 * program name.
 */
#include "app/OptionIterator.h"

#include <cstring>

// Only the first length characters of name are compared, so "-x=value" is matched on "-x"; an
// exact row returns at once, even when other rows begin with the same text.
int OptionIterator::FindRow(const char* name, size_t length) const {
    int partial = -1;
    int partialCount = 0;
    for (size_t i = 0; i < rows_; ++i) {
        const char* text = table_[i].text;
        if (strncmp(text, name, length) != 0) continue;
        if (text[length] == '\0') return static_cast<int>(i); // exact
        partial = static_cast<int>(i);
        ++partialCount;
    }
    // Every partial match is as long as the word, so the longest one is only strictly
    // longer than the next best when it is the only one.
    return partialCount == 1 ? partial : -1;
}

bool OptionIterator::Next(OptionMatch& match) {
    while (index_ < argc_ && (argv_[index_] == nullptr || argv_[index_][0] != '-'))
        ++index_;
    if (index_ >= argc_) return false;

    match = OptionMatch();
    const char* word = argv_[index_++];
    match.word = word;
    const char* equals = strchr(word, '=');
    size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - word) : strlen(word);
    match.row = FindRow(word, nameLength);
    if (match.row < 0) {
        match.error = true;
        return true;
    }
    const OptionSpec& spec = table_[match.row];
    if (equals != nullptr) {
        if (!spec.takesArgument) {
            match.error = true;
            match.row = -1;
        } else {
            match.argument = equals + 1;
        }
        return true;
    }
    if (spec.takesArgument) {
        // The offending word is not consumed here, so the following call reads it as an option.
        if (index_ >= argc_ || argv_[index_] == nullptr || argv_[index_][0] == '-') {
            match.error = true;
            match.row = -1;
        } else {
            match.argument = argv_[index_++];
        }
    }
    return true;
}
