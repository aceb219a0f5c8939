#include "tests/client/roles/roles_fixture.h"
