#pragma once

#include <cstddef>
#include <cstdint>

#include "Link.h"
#include "aError.h"

namespace Vantorix {
namespace Quadrelle {

// One device module; owns its Link for its whole life.
class Module {
  public:
    explicit Module(uint8_t address);
    Module(uint8_t address, uint8_t model);
    // networking: after every connect, ask the module for its address and adopt it.
    Module(uint8_t address, bool networking, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    aErr connect(linkType type, uint32_t serial);
    aErr discoverAndConnect(linkType type, uint32_t serial);
    aErr connectFromSpec(const linkSpec& spec);
    // Reaches this module through the router module's connection; the caller sets this
    // module's address (its address on the router's network).
    aErr connectThroughLinkModule(Module* router);
    aErr reconnect();
    aErr disconnect();
    bool isConnected();
    aLinkStatus getStatus();

    uint8_t getModuleAddress() const { return moduleAddress; }
    void setModuleAddress(uint8_t address) { moduleAddress = address; }
    void setNetworkingMode(bool on) { networkingMode = on; }
    bool getNetworkingMode() const { return networkingMode; }
    uint8_t getModel() const { return model; }

    aErr getLinkSpecifier(linkSpec* spec);
    aErr getConfig(aEtherConfig* config);
    aErr setConfig(const aEtherConfig& config);
    Link* getLink() { return link; }

    // Module information (command 73).
    aErr getBuild(uint32_t* build);
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr classQuantity(uint8_t command, uint8_t* count);
    aErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
    aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);
    // Echo test (command 23).
    aErr debug(const uint8_t* bytes, uint8_t count);

    // Packet log of the module's link, written to path by a background logger.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

  private:
    aErr autoNetwork();
    aErr infoExchange(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength);
    // An info request whose answer is the request followed by one byte.
    aErr infoByte(const uint8_t* request, uint8_t length, uint8_t* value);

    Link* link;
    uint8_t moduleAddress;
    bool networkingMode;
    uint8_t model;
};

} // namespace Quadrelle
} // namespace Vantorix
