#pragma once

// The network layer in one include: addresses (ip.h) and dialing (dial.h).

#include "platform/net/dial.h"
#include "platform/net/ip.h"
