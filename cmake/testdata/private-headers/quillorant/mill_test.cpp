#include "quillorant/internal.h"
