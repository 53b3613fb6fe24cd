#include "engine/base/env_test_util.h"
#include "cmd/brindlock/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace brindlock::shell {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;

using EnvVar = quorl::base::testing::ScopedEnv;

TEST(VaultHome, FollowsTheXdgRules) {
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"xdg wins", "/x/conf", "/home/u", "/x/conf/Brindlock"},
      {"trailing slash", "/x/conf/", "/home/u", "/x/conf/Brindlock"},
      {"home when xdg unset", nullptr, "/home/u", "/home/u/.config/Brindlock"},
      {"home when xdg empty", "", "/home/u", "/home/u/.config/Brindlock"},
      {"relative xdg ignored", "rel/conf", "/home/u", "/home/u/.config/Brindlock"},
      {"nothing", nullptr, nullptr, nullptr},
      {"relative home", nullptr, "home/u", nullptr},
  };
  for (const auto& c : cases) {
    EnvVar x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto got = VaultHome();
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), "neither $XDG_CONFIG_HOME nor $HOME names an absolute directory")
          << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(DefaultDeviceName, IsTheLowerCaseHostName) {
  std::string name = DefaultDeviceName();
  ASSERT_FALSE(name.empty());
  for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
}

class ShellSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::absolute(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  std::string dir() const { return dir_.string(); }
  fs::path dir_;
};

TEST_F(ShellSettings, DarkByDefaultAndLightRoundTrips) {
  EXPECT_FALSE(LoadSettings(dir()).Light);
  ASSERT_TRUE(SaveSettings(dir(), {.Light = true}));
  EXPECT_EQ(b::ReadFile(dir() + "/settings.json").value(), R"({"light":true})");
  EXPECT_TRUE(LoadSettings(dir()).Light);
  // Switching back leaves an empty object, not "light":false.
  ASSERT_TRUE(SaveSettings(dir(), {.Light = false}));
  EXPECT_EQ(b::ReadFile(dir() + "/settings.json").value(), "{}");
  EXPECT_FALSE(LoadSettings(dir()).Light);

  struct stat st;
  ASSERT_EQ(::stat((dir() + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ShellSettings, UnreadableContentGivesTheDarkLookAndIsLeftAlone) {
  struct Case {
    const char* name;
    const char* text;
    bool light;
  } cases[] = {
      {"not json", "light please", false},
      {"an array", "[true]", false},
      {"light not a boolean", R"({"light":"yes"})", false},
      {"unknown keys kept out", R"({"light":true,"size":3})", true},
      {"empty file", "", false},
  };
  ASSERT_TRUE(MakePrivateDir(dir()));
  for (const auto& c : cases) {
    ASSERT_TRUE(b::WriteFileInPlace(dir() + "/settings.json", c.text));
    EXPECT_EQ(LoadSettings(dir()).Light, c.light) << c.name;
    EXPECT_EQ(b::ReadFile(dir() + "/settings.json").value(), c.text) << c.name;
  }
}

TEST_F(ShellSettings, PrivateDirMakesParentsAndRefusesAFile) {
  std::string deep = dir() + "/a/b/Brindlock";
  ASSERT_TRUE(MakePrivateDir(deep));
  struct stat st;
  ASSERT_EQ(::stat((dir() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(b::WriteFileInPlace(dir() + "/file", "x"));
  auto bad = MakePrivateDir(dir() + "/file");
  ASSERT_FALSE(bad);
  auto nested = MakePrivateDir(dir() + "/file/sub");
  EXPECT_FALSE(nested);
}


// One instance per data directory: a second claim (another open file, as
// another process would hold) is refused while the first lives, and
// granted once it is gone.
TEST_F(ShellSettings, OneInstanceHoldsTheDataDirectory) {
  std::string home = dir() + "/Brindlock";
  InstanceLock first;
  auto got = InstanceLock::Claim(home, first);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got);
  EXPECT_TRUE(first.Held());
  struct stat st;
  ASSERT_EQ(::stat((home + "/instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    InstanceLock second;
    auto again = InstanceLock::Claim(home, second);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "the first holds it";
    EXPECT_FALSE(second.Held());
  }
  { InstanceLock gone = std::move(first); }
  InstanceLock third;
  auto later = InstanceLock::Claim(home, third);
  ASSERT_TRUE(later);
  EXPECT_TRUE(*later) << "the first let go";
}

}  // namespace
}  // namespace brindlock::shell
