// The library root: every module of the core.
#pragma once

#include "bytes.hpp"
#include "conllu.hpp"
#include "pattern.hpp"
#include "result.hpp"
#include "tree.hpp"
