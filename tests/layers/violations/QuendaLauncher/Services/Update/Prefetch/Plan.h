// The highest stage.
#include "../Common/Texts.h"
