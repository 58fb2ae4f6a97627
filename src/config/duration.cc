#include "config/duration.h"
