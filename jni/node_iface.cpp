// The choice of the network interface the node lives on, and the name
// prefix its MAC address gives. The first choice of the process (or
// set_net_iface before it) fixes the interface's name in selected_info;
// every later launch then takes only that interface.
#include "node_private.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/wireless.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

TORVO_EXPORT net_iface_t selected_info;

//  The kernel's list of interface addresses; only the core thread's
//  start-up uses it, and one launch runs at a time.
static char ifconf_buf[8192];

//  Letters outside the hexadecimal digits, so that a prefix never starts
//  like the four port digits of a name without prefix: SUB subscriptions
//  match by prefix, and "@C000" must not catch "@C000..." of another node.
//  Upper case for the high four bits, lower case for the low four, so
//  every MAC gives its own prefix.
static const char s_high_table[17] = "GHIJKLMNOPQRSTUV";
static const char s_low_table[17] = "ghijklmnopqrstuv";

TORVO_EXPORT void makeNodeName(unsigned char *mac, char *name_prefix)
{
    for (int index = 0; index < 6; index++) {
        name_prefix[2 * index] = s_high_table[mac[index] >> 4];
        name_prefix[2 * index + 1] = s_low_table[mac[index] & 15];
    }
    name_prefix[12] = 0;
}

TORVO_EXPORT int get_mac(char *mac_text, struct ifreq *ifr, int fd, char *name_prefix)
{
    if (ioctl(fd, SIOCGIFHWADDR, ifr) < 0)
        return -1;
    unsigned char bytes[6];
    memcpy(bytes, ifr->ifr_hwaddr.sa_data, 6);
    makeNodeName(bytes, name_prefix);
    snprintf(mac_text, 18, "%02x:%02x:%02x:%02x:%02x:%02x",
             bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
    return 1;
}

//  An ioctl on a copy of the entry, so the list keeps what the kernel gave.
static int s_entry_ioctl(int fd, unsigned long request, const struct ifreq *entry, struct ifreq *ifr)
{
    *ifr = *entry;
    return ioctl(fd, request, ifr);
}

static bool s_is_wireless(int fd, const struct ifreq *entry)
{
    struct iwreq iwr;
    memset(&iwr, 0, sizeof iwr);
    memcpy(iwr.ifr_name, entry->ifr_name, IFNAMSIZ);
    if (ioctl(fd, SIOCGIWNAME, &iwr) == 0)
        return true;
    char path[128];
    snprintf(path, sizeof path, "/sys/class/net/%.*s/phy80211/", IFNAMSIZ, entry->ifr_name);
    if (access(path, F_OK) == 0)
        return true;
    LOGE("ioctl failed: %s", strerror(errno));
    return false;
}

//  1: the entry is taken; 0: skip it; -1: the search ends without one.
static int s_examine_entry(int fd, const struct ifreq *entry, struct sockaddr_in *address,
                           struct sockaddr_in *broadcast, char *name_prefix)
{
    memcpy(address, &entry->ifr_addr, sizeof *address);
    if (entry->ifr_addr.sa_family != AF_INET)
        return 0;
    struct ifreq ifr;
    if (s_entry_ioctl(fd, SIOCGIFFLAGS, entry, &ifr) < 0) {
        LOGE("ioctl failed: %s", strerror(errno));
        return 0;
    }
    short flags = ifr.ifr_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_BROADCAST)
    ||  address->sin_addr.s_addr == 0)
        return 0;
    if (!s_is_wireless(fd, entry))
        return 0;
    if (s_entry_ioctl(fd, SIOCGIFBRDADDR, entry, &ifr) < 0) {
        LOGE("ioctl failed: %s", strerror(errno));
        return 0;
    }
    memcpy(broadcast, &ifr.ifr_broadaddr, sizeof *broadcast);

    char mac_text[18];
    ifr = *entry;
    if (get_mac(mac_text, &ifr, fd, name_prefix) < 0) {
        LOGE("ioctl failed: %s", strerror(errno));
        return -1;
    }
    char name[IFNAMSIZ + 1];
    snprintf(name, sizeof name, "%.*s", IFNAMSIZ, entry->ifr_name);

    pthread_mutex_lock(&pipe_svc_lock);
    if (selected_info.mac[0] == 0) {
        snprintf(selected_info.mac, sizeof selected_info.mac, "%s", mac_text);
        snprintf(selected_info.name, sizeof selected_info.name, "%s", name);
        inet_ntop(AF_INET, &address->sin_addr, selected_info.ip, sizeof selected_info.ip);
        pthread_mutex_unlock(&pipe_svc_lock);
        LOGV("Starting up using default interface %s", name);
        return 1;
    }
    bool chosen = strcmp(selected_info.name, name) == 0;
    pthread_mutex_unlock(&pipe_svc_lock);
    if (chosen)
        LOGV("Starting up using selected interface %s", name);
    return chosen ? 1 : 0;
}

int select_interface(struct sockaddr_in *address, struct sockaddr_in *broadcast, char *name_prefix)
{
    LOGE("select_interface");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        LOGE("socket failed: %s", strerror(errno));
        return -1;
    }
    struct ifconf ifc;
    ifc.ifc_len = sizeof ifconf_buf;
    ifc.ifc_buf = ifconf_buf;
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
        LOGE("ioctl failed: %s", strerror(errno));
        close(fd);
        return -1;
    }
    int entries = ifc.ifc_len / (int) sizeof(struct ifreq);
    int rc = -1;
    for (int index = 0; index < entries; index++) {
        const struct ifreq *entry = (const struct ifreq *) ifconf_buf + index;
        int taken = s_examine_entry(fd, entry, address, broadcast, name_prefix);
        if (taken != 0) {
            rc = taken > 0 ? 0 : -1;
            break;
        }
    }
    close(fd);
    return rc;
}
