#include "PlanRun.h"
