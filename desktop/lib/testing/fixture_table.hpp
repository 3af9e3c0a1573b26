// The packed fixture interface of the window tests (testing/fixture/).
#pragma once

#include "desktop/assets/assets.hpp"

namespace velnar::desktop::assets {
const Table& fixture_table();
}
