#include "platform/http/internal.h"
