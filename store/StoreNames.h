#pragma once

#include <cstdint>
#include <string>

// The names of what the store holds, in one place: the settings file of a module's folder
// and its keys, and the names of firmware files. Users and scripts read these files, so the
// names never change.
namespace StoreNames {

constexpr char kSettingsFile[] = ".settings";

// Written by the settings file itself: when it was created and last changed.
constexpr char kKeyCreatedTime[] = "CREATED_TIME";
constexpr char kKeyUpdatedTime[] = "UPDATED_TIME";
// The file name of the latest firmware downloaded, written and verified, with the date.
constexpr char kKeyLatestDownload[] = "LATEST_DOWNLOAD";
constexpr char kKeyLastDownloadDate[] = "LAST_DOWNLOAD_DATE";
constexpr char kKeyLatestTransfer[] = "LATEST_TRANSFER";
constexpr char kKeyLastTransferDate[] = "LAST_TRANSFER_DATE";
constexpr char kKeyLatestVerified[] = "LATEST_VERIFIED";
constexpr char kKeyLastVerifiedDate[] = "LAST_VERIFIED_DATE";

// A firmware file is named by its decimal build number and this suffix ("99528558.bird").
constexpr char kBirdExtension[] = ".bird";
std::string BirdFileName(uint32_t build);

// The decimal conversion of build numbers given on the command line, by the server or in
// the store: leading blanks and a sign allowed, stops at the first non-digit. False when no
// number starts the text or it is beyond unsigned long; the caller decides what range it takes.
bool ParseBuildNumber(const std::string& text, unsigned long* value);

} // namespace StoreNames
