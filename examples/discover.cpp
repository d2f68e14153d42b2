// Lists the Quadrelle modules attached by USB: serial number and model.
#include <Quadrelle2/aDefs.h>
#include <Quadrelle2/aDiscovery.h>

#include <cstdio>

static bool sFound(const linkSpec* spec, bool* counted, void*) {
    // The specifier lives only during the call: print what is needed now.
    printf("%08X  %s\n", spec->serialNumber, aDefs_GetModelName(spec->model));
    *counted = true;
    return true; // go on with the next module
}

int main() {
    uint8_t count = aDiscovery_EnumerateModules(linkTypeUSB, sFound, nullptr, 0);
    printf("%u module(s) on USB\n", unsigned(count));
    return 0;
}
