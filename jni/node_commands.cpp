// The commands of the native methods, as the core loop reads them from the
// command pipe: a table of command words and their handlers. The settings
// are handled here; the other words go to the files of their concerns.
#include "node_private.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

//  The node stops; the loop runs the stop with the HALT messages.
static int s_cmd_halt(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    return 1;
}

//  The rest of the message goes to the engine exactly as it came.
static int s_cmd_io(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    if (zmsg_size(msg) == 0)
        return 0;
    zmsg_t *command = zmsg_new();
    zframe_t *frame;
    while ((frame = zmsg_pop(msg)))
        zmsg_append(command, &frame);
    if (zmsg_send(&command, core->transfer_pipe) != 0) {
        LOGE("No file-transfer engine: command dropped");
        zmsg_destroy(&command);
    }
    return 0;
}

//  A C integer (decimal, 0x hexadecimal or 0 octal) that fills a signed
//  32-bit number, or -1 when the text holds none.
static int s_read_int32(const char *text, int *value)
{
    if (!text)
        return -1;
    char *end;
    errno = 0;
    long number = strtol(text, &end, 0);
    if (end == text || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return -1;
    *value = (int) number;
    return 0;
}

static int s_cmd_set_liveness_timeout(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *text = zmsg_popstr(msg);
    int timeout;
    if (s_read_int32(text, &timeout) == 0) {
        LOGV("Setting liveness timeout to %ld", (long) timeout);
        node->liveness_timeout = timeout;
    }
    free(text);
    return 0;
}

//  A switch frame: on unless its leading digits read 0 (or there are
//  none); -1 when the frame is missing.
static int s_pop_switch(zmsg_t *msg)
{
    char *text = zmsg_popstr(msg);
    if (!text)
        return -1;
    int on = strtol(text, NULL, 10) != 0;
    free(text);
    return on;
}

static int s_cmd_use_udp_discovery(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    int on = s_pop_switch(msg);
    if (on < 0)
        return 0;
    node->use_udp_discovery = (uint8_t) on;
    //  Datagrams that come while it is off wait in the socket.
    core->poll_items[0].events = on ? ZMQ_POLLIN : 0;
    LOGV("Set udp discovery %s", on ? "on" : "off");
    return 0;
}

static int s_cmd_use_node_expiry(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    int on = s_pop_switch(msg);
    if (on < 0)
        return 0;
    node->use_node_expiry = (uint8_t) on;
    LOGV("Set node expiry %s", on ? "on" : "off");
    return 0;
}

typedef struct {
    const char *word;
    core_command_fn *handler;
} s_command_t;

static const s_command_t s_commands[] = {
    { "HALT",                 s_cmd_halt },
    { "JOIN",                 node_cmd_join },
    { "LEAVE",                node_cmd_leave },
    { "IO_CMD",               s_cmd_io },
    { "FILE_OK",              node_cmd_file_ok },
    { "FILE_KO",              node_cmd_file_ko },
    { "CONNECTED_USERS",      node_cmd_connected_users },
    { "DISCOVER",             node_cmd_discover },
    { "UNDISCOVER",           node_cmd_undiscover },
    { "SET_LIVENESS_TIMEOUT", s_cmd_set_liveness_timeout },
    { "USE_UDP_DISCOVERY",    s_cmd_use_udp_discovery },
    { "USE_NODE_EXPIRY",      s_cmd_use_node_expiry },
    { "CHANNEL",              node_cmd_channel },
    { "DIRECT",               node_cmd_direct },
};

int core_handle_command(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *word = zmsg_popstr(msg);
    if (!word)
        return 0;
    int rc = 0;
    for (size_t index = 0; index < sizeof s_commands / sizeof s_commands[0]; index++) {
        if (strcmp(word, s_commands[index].word) == 0) {
            rc = s_commands[index].handler(node, core, msg);
            break;
        }
    }
    //  Any other word is dropped without a word in the log.
    free(word);
    return rc;
}
