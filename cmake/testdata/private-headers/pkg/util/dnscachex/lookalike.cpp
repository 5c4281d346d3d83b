  #  include "pkg/util/dnscache/internal.h"
