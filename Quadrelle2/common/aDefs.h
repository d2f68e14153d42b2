#pragma once

#include <cstdint>

// Model codes of the Quadrelle family, as modules report them (system entity option 8)
// and as the low byte of their USB product id.
enum : uint8_t {
    aMODULE_TYPE_Quad2Hub = 0x04,
    aMODULE_TYPE_Quad2Hub_Pro = 0x05,
    aMODULE_TYPE_QuadEtherHub = 0x06,
    aMODULE_TYPE_QuadMTM_IO = 0x0D,
    aMODULE_TYPE_QuadMTM_USB = 0x0E,
    aMODULE_TYPE_QuadMTM_Power = 0x0F,
    aMODULE_TYPE_QuadMTM_Relay = 0x10,
    aMODULE_TYPE_QuadMTM_DAQ = 0x11,
    aMODULE_TYPE_QuadPD_Hub = 0x13,
    aMODULE_TYPE_QuadPD_Switch = 0x14,
    aMODULE_TYPE_Quad3Hub = 0x17,
    aMODULE_TYPE_QuadRouter = 0x19,
};

// Product name for a model code; "Unknown" for a code the family does not use.
const char* aDefs_GetModelName(uint32_t model);
