#include <vector>
#include "quillorant/internal.h"
