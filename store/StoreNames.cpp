/*
 * Builds firmware file names and parses build numbers.
 */
#include "store/StoreNames.h"

#include <stdexcept>

std::string StoreNames::BirdFileName(uint32_t build) { return std::to_string(build) + kBirdExtension; }

// stoul throws when no digits start the text or on overflow; both give false and leave *value
// unchanged.
bool StoreNames::ParseBuildNumber(const std::string& text, unsigned long* value) {
    try {
        *value = std::stoul(text, nullptr, 10);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}
