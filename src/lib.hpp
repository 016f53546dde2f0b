// The library root: every module of the core.
#pragma once

#include "bytes.hpp"
#include "pattern.hpp"
#include "result.hpp"
#include "searcher.hpp"
#include "tree.hpp"
