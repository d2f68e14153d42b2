/*
 * Sends log output to standard error and hands the app a factory that builds an Updater for
 * whatever server URL, store path and display it passes in.
 */
#include <cstdio>
#include <memory>

#include "app/App.h"
#include "app/CLI_Display.h"
#include "display/Log.h"
#include "updater/Updater.h"

int main(int argc, char** argv) {
    CLI_Display display;
    Log::SetOutput(stderr);
    return UpdaterApp_Run(argc, argv, display,
                          [](const char* serverURL, const char* storePath, UpdaterDisplayInterface& shown) {
                              return std::unique_ptr<UpdaterOperations>(
                                  new Updater(serverURL, storePath, shown));
                          });
}
