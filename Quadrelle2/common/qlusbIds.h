#pragma once

#include <cstdint>

// USB identification of the Quadrelle device family, shared by the USB
// transport and by discovery.

// The family's USB vendor id.
constexpr uint16_t kQuadrelleUSBVendorId = 0x3A51;
// Product ids with this bit set belong to other products of the vendor
// (boot ROM helpers, accessories); modules have it clear.
constexpr uint16_t kQuadrelleUSBProductNotModule = 0x8000;

// The vendor-specific interface that carries the packet link.
constexpr uint8_t kQuadrelleUSBInterfaceClass = 0xFF;
constexpr uint8_t kQuadrelleUSBInterfaceSubClass = 0x88;
constexpr uint8_t kQuadrelleUSBInterfaceProtocol = 0x10;

// True for a vendor and product id pair that names a module.
constexpr bool qlusb_is_quadrelle_ids(uint16_t vendorId, uint16_t productId) {
    return vendorId == kQuadrelleUSBVendorId && (productId & kQuadrelleUSBProductNotModule) == 0;
}
