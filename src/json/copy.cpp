#include "json/copy.h"
