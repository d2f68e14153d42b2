/*
 * Maps model codes to short product names by scanning a constant table; the first row whose code
 * matches wins, and any other code yields "Unknown".
 */
#include "aDefs.h"

namespace {

struct ModelRow {
    uint8_t code;
    const char* name;
};

// Names stay within 12 characters: the device list prints them in a 12-wide column.
constexpr ModelRow kModels[] = {
    {aMODULE_TYPE_Quad2Hub, "Quad2Hub"},
    {aMODULE_TYPE_Quad2Hub_Pro, "Quad2HubPro"},
    {aMODULE_TYPE_QuadEtherHub, "QuadEtherHub"},
    {aMODULE_TYPE_QuadMTM_IO, "QuadMTM-IO"},
    {aMODULE_TYPE_QuadMTM_USB, "QuadMTM-USB"},
    {aMODULE_TYPE_QuadMTM_Power, "QuadMTM-PM"},
    {aMODULE_TYPE_QuadMTM_Relay, "QuadMTM-RY"},
    {aMODULE_TYPE_QuadMTM_DAQ, "QuadMTM-DAQ"},
    {aMODULE_TYPE_QuadPD_Hub, "QuadPD-Hub"},
    {aMODULE_TYPE_QuadPD_Switch, "QuadPD-Sw"},
    {aMODULE_TYPE_Quad3Hub, "Quad3Hub"},
    {aMODULE_TYPE_QuadRouter, "QuadRouter"},
};

} // namespace

const char* aDefs_GetModelName(uint32_t model) {
    // Each row's code is one byte, so a model above 0xFF matches no row: 0x104 returns "Unknown".
    for (const ModelRow& row : kModels)
        if (row.code == model) return row.name;
    return "Unknown";
}
