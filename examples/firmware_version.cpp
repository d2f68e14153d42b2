// Opens one module on USB and reads its firmware version.
//   firmware_version [SERIAL]     the first module found when no serial number is given
#include <Quadrelle2/Module.h>
#include <Quadrelle2/SystemClass.h>
#include <Quadrelle2/aDiscovery.h>
#include <Quadrelle2/aError.h>
#include <Quadrelle2/aVersion.h>

#include <cstdio>
#include <cstdlib>

using Vantorix::Quadrelle::aEtherConfig;
using Vantorix::Quadrelle::Module;
using Vantorix::Quadrelle::SystemClass;

int main(int argc, char** argv) {
    linkSpec* spec = argc > 1 ? aDiscovery_FindModule(linkTypeUSB, strtoul(argv[1], nullptr, 16), 0)
                              : aDiscovery_FindFirstModule(linkTypeUSB, 0);
    if (!spec) {
        fprintf(stderr, "No module found on USB\n");
        return 1;
    }

    // A module attached directly answers at address 2.
    Module module(2);
    // Talk to the module directly, not through a network server of the library.
    aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    aErr err = module.connectFromSpec(*spec);
    const uint32_t serial = spec->serialNumber;
    aLinkSpec_Destroy(&spec);
    if (err != aErrNone) {
        fprintf(stderr, "Cannot open module %08X: %s\n", serial, aError_GetErrorText(err));
        return 1;
    }

    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    err = system.getVersion(&version);
    if (err == aErrNone) {
        char text[32];
        printf("%08X firmware %s\n", serial, aVersion_ParseString(version, text, sizeof text));
    } else {
        fprintf(stderr, "Module %08X did not tell its version: %s\n", serial, aError_GetErrorText(err));
    }
    module.disconnect();
    return err == aErrNone ? 0 : 1;
}
