#include "history/history_store.hpp"
