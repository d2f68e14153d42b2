// Shares one USB module with other programs through the library's network server until
// interrupted (Ctrl-C). Other programs reach it with aLink_CreateClient(address, port, 0).
//   share SERIAL [--network]      loopback only unless --network is given
#include <Quadrelle2/aLink.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s SERIAL [--network]\n", argv[0]);
        return 2;
    }
    const uint32_t serial = strtoul(argv[1], nullptr, 16);
    const bool localOnly = !(argc > 2 && strcmp(argv[2], "--network") == 0);

    // Block the signals first, so the wait below takes them instead of the default action.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    uint16_t port = 0;                       // 0: any free port
    uint32_t interfaceAddress = localOnly ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
    uint32_t client = aLink_CreateServer(serial, &port, &interfaceAddress, localOnly);
    if (client == 0) {
        fprintf(stderr, "Cannot share module %08X\n", serial);
        return 1;
    }
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &interfaceAddress, address, sizeof address);
    printf("Module %08X is shared on %s port %u; Ctrl-C ends it.\n", serial, address, unsigned(port));
    fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    // The client link this process got is the last use of the server: destroying it stops both.
    aLink_Destroy(&client);
    return 0;
}
