#include "core/brennic.h"
