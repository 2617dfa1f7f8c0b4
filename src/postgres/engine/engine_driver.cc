#include "postgres/engine/engine_driver.h"
