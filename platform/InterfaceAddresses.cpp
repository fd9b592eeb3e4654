/*
 * Answers two questions about the network: which interfaces and IPv4 addresses exist, from
 * getifaddrs, and which interface carries the default route, from /proc/net/route. The shared
 * source keeps no state, so each call reads the system afresh. Picking the route is a function
 * over plain text, apart from reading the file.
 */
#include "platform/InterfaceAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace qv {

namespace {

class SystemInterfaceAddresses final : public InterfaceAddressSource {
  public:
    std::optional<std::vector<InterfaceAddress>> addresses() const override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return std::nullopt;
        std::vector<InterfaceAddress> result;
        // getifaddrs gives one entry per address, so an interface with several addresses appears
        // several times in the result.
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_name) continue;
            InterfaceAddress address{entry->ifa_name, std::nullopt};
            // ifa_addr may be null, and the family must be known to be AF_INET before the cast to
            // sockaddr_in.
            if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
                char text[INET_ADDRSTRLEN] = {};
                const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address.ipv4 = text;
            }
            result.push_back(std::move(address));
        }
        freeifaddrs(list);
        return result;
    }

    std::optional<std::string> defaultRouteInterface() const override {
        std::ifstream in("/proc/net/route");
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return parseDefaultRouteInterface(text.str());
    }
};

}  // namespace

InterfaceAddressSource& systemInterfaceAddresses() {
    static SystemInterfaceAddresses instance;
    return instance;
}

// For example, "eth0 00000000 0101A8C0 0003 0 0 100 00000000" is an up default route with metric
// 100; a later wlan0 with metric 600 does not displace it.
std::optional<std::string> parseDefaultRouteInterface(const std::string& procNetRoute) {
    constexpr unsigned kRouteUp = 0x1;  // RTF_UP
    std::istringstream lines(procNetRoute);
    std::string line;
    std::getline(lines, line);  // the header
    std::optional<std::string> best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    while (std::getline(lines, line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; numbers in hexadecimal.
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >>
              mask))
            continue;
        try {
            if (std::stoul(destination, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0)
                continue;
            if (!(std::stoul(flags, nullptr, 16) & kRouteUp)) continue;
            // Unlike the addresses and flags, the metric is printed in decimal.
            unsigned long m = std::stoul(metric, nullptr, 10);
            // On equal metrics the earlier line stays. Testing `best` lets even a route with the
            // largest possible metric be taken.
            if (!best || m < bestMetric) {
                best = iface;
                bestMetric = m;
            }
        } catch (const std::exception&) {
            // stoul throws on text that is not a number or does not fit.
            continue;  // a line that is not a route
        }
    }
    return best;
}

}  // namespace qv
