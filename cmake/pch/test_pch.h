// Precompiled for the test executables: GoogleTest on top of what the
// application sources share.
#pragma once

#include "app_pch.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
