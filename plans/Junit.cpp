#include "Junit.h"
