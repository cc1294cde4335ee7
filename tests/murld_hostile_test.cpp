#include "support/murld_harness.h"
