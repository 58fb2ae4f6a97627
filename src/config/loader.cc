#include "config/loader.h"
