#include "support/box_builder.h"
