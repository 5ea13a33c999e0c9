// Precompiled for every test source: the engine's set plus GoogleTest and GoogleMock.
#pragma once
#include "pch_engine.h"
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
