#include "updater/Updater.h"

Updater::Updater(const char* serverURL, const char* storePath, UpdaterDisplayInterface& display)
    : serverURL_(serverURL != nullptr ? serverURL : ""), storePath_(storePath != nullptr ? storePath : ""),
      display_(display) {}
