#include "random/random.h"
