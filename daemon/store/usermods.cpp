/* usermods.cpp -- the user-module registry. */
#include "usermods.h"

T_user_module* user_modules = nullptr;
