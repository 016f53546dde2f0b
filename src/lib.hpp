// The library root: every module of the core.
#pragma once

#include "bytes.hpp"
#include "conllu.hpp"
#include "iterators.hpp"
#include "pattern.hpp"
#include "query.hpp"
#include "query_grammar.hpp"
#include "query_regex.hpp"
#include "result.hpp"
#include "searcher.hpp"
#include "tree.hpp"
