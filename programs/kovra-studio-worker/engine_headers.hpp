#pragma once
// The engine's headers, for the engine layer's own sources only. Debian's library is a release
// build: its headers must not see DEBUG, or they would declare debug-only members the library
// does not have.

#ifdef DEBUG
#error "DEBUG must not be defined where the engine's headers are included"
#endif

#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GCVector.h>
#include <js/Initialization.h>
#include <js/MemoryCallbacks.h>
#include <js/Promise.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>
