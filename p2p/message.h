#pragma once

// The whole packet family: the root MessageInterface and common head Message,
// the discovery packets, and the session packets.
#include "p2p/discovery/discovery_message.h"
#include "p2p/discovery/message_interface.h"
#include "p2p/tcp_message.h"
