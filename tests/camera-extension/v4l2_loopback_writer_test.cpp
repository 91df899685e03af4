// The loopback video writer without a loopback device (the kernel module is not loaded here): the
// format it asks for, which answers from a driver it accepts, which devices it takes for a
// loopback output, and that it finds nothing among files that are not video devices.
#include "camera-extension/v4l2_loopback_writer.h"
#include "tests/support/temp_folder.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

// Each row changes one field of the requested format, so a failing row names the single condition
// that acceptsFormat judged differently.
TEST(V4l2LoopbackWriter, AsksFor720pNV12VideoRangeAndAcceptsOnlyThat) {
  const auto asked = V4l2LoopbackWriter::outputFormat();
  EXPECT_EQ(asked.type, V4L2_BUF_TYPE_VIDEO_OUTPUT);
  EXPECT_EQ(asked.fmt.pix.pixelformat, V4L2_PIX_FMT_NV12);
  EXPECT_EQ(asked.fmt.pix.width, 1280u);
  EXPECT_EQ(asked.fmt.pix.height, 720u);
  // NV12 holds a full luma plane and half as much interleaved chroma: 921,600 + 460,800 =
  // 1,382,400 bytes a frame.
  EXPECT_EQ(asked.fmt.pix.sizeimage, 1280u * 720 * 3 / 2);
  EXPECT_EQ(asked.fmt.pix.quantization, V4L2_QUANTIZATION_LIM_RANGE);
  EXPECT_TRUE(V4l2LoopbackWriter::acceptsFormat(asked));

  // The lambdas capture nothing, which lets them convert to the plain function pointer in change.
  const struct {
    const char* what;
    void (*change)(v4l2_format&);
    bool accepted;
  } answers[] = {
      {"sizes left to the driver", [](v4l2_format& f) { f.fmt.pix.sizeimage = 0; }, true},
      {"rows padded", [](v4l2_format& f) { f.fmt.pix.bytesperline = 1536; }, false},
      {"another pixel format", [](v4l2_format& f) { f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV; },
       false},
      {"another size", [](v4l2_format& f) { f.fmt.pix.width = 640; }, false},
      {"a capture format", [](v4l2_format& f) { f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE; }, false},
  };
  for (const auto& answer : answers) {
    // A fresh copy for each row keeps the changes from adding up; otherwise the width row would
    // still carry YUYV from the row before it.
    auto format = asked;
    answer.change(format);
    EXPECT_EQ(V4l2LoopbackWriter::acceptsFormat(format), answer.accepted) << answer.what;
  }
}

TEST(V4l2LoopbackWriter, TakesOnlyLoopbackOutputs) {
  // The same bits go into both fields: V4L2_CAP_DEVICE_CAPS says that device_caps is filled in,
  // and that field describes this one node rather than the whole device.
  const auto capability = [](const char* driver, std::uint32_t caps) {
    v4l2_capability result{};
    // The struct starts zeroed and the copy stops one byte short, so the name stays terminated
    // whatever its length.
    std::strncpy(reinterpret_cast<char*>(result.driver), driver, sizeof result.driver - 1);
    result.capabilities = caps | V4L2_CAP_DEVICE_CAPS;
    result.device_caps = caps;
    return result;
  };
  // Being able to capture as well does not rule a device out, as long as it also takes output.
  EXPECT_TRUE(V4l2LoopbackWriter::isLoopbackOutput(
      capability("v4l2 loopback", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_CAPTURE)));
  // The capability bits match the accepted case, so only the driver name can cause this refusal.
  EXPECT_FALSE(V4l2LoopbackWriter::isLoopbackOutput(
      capability("uvcvideo", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_CAPTURE)));
  EXPECT_FALSE(
      V4l2LoopbackWriter::isLoopbackOutput(capability("v4l2 loopback", V4L2_CAP_VIDEO_CAPTURE)));

  testing::TempFolder folder;
  // An ordinary file with a video device's name: the name alone must not be enough for find or
  // open.
  testing::TempFolder::writeFile(folder.path() / "video0", {});
  EXPECT_FALSE(V4l2LoopbackWriter::find(folder.path(), V4l2LoopbackWriter::defaultCardLabel));
  std::string problem;
  EXPECT_FALSE(V4l2LoopbackWriter::open(folder.path() / "video0", problem));
  EXPECT_NE(problem.find("not a loopback video device"), std::string::npos) << problem;
}

TEST(V4l2LoopbackWriter, FindsTheDeviceByItsCardLabelNotTheFirstLoopback) {
  // Both fake loopbacks get the same driver and capabilities, which leaves the card label as the
  // only thing to tell them apart.
  const auto loopback = [](const char* card) {
    v4l2_capability result{};
    std::strncpy(reinterpret_cast<char*>(result.driver), "v4l2 loopback", sizeof result.driver - 1);
    std::strncpy(reinterpret_cast<char*>(result.card), card, sizeof result.card - 1);
    result.capabilities = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_DEVICE_CAPS;
    result.device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_CAPTURE;
    return result;
  };
  // Another program's loopback comes first, as video0; ours is video2; video1 cannot be asked.
  testing::TempFolder folder;
  for (const char* name : {"video0", "video1", "video2", "vbi0"})
    testing::TempFolder::writeFile(folder.path() / name, {});
  const auto query = [&](const std::filesystem::path& path) -> std::optional<v4l2_capability> {
    const auto name = path.filename().string();
    if (name == "video0")
      return loopback("Dummy video device (0x0000)");
    if (name == "video2")
      return loopback("Tamberlyn Camera");
    // video1 and vbi0 give no answer, and a device that cannot be queried must not end the search
    // before video2.
    return std::nullopt;
  };
  EXPECT_EQ(V4l2LoopbackWriter::find(folder.path(), V4l2LoopbackWriter::defaultCardLabel, query),
            folder.path() / "video2");
  EXPECT_EQ(V4l2LoopbackWriter::find(folder.path(), "Dummy video device (0x0000)", query),
            folder.path() / "video0");
  // A label no card carries gives nothing, not some other program's loopback.
  EXPECT_FALSE(V4l2LoopbackWriter::find(folder.path(), "Studio", query));
}

TEST(V4l2LoopbackWriter, WritesWholeCameraFramesOnly) {
  // A file stands in for the device (no loopback module here): each frame is one whole write.
  testing::TempFolder folder;
  const auto path = folder.path() / "frames";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // The descriptor moves into the writer, so the test must not use fd after this; the file is
  // checked through its path instead.
  auto writer = V4l2LoopbackWriter::over(path, std::move(fd));
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->write(*CameraDeviceSource::placeholder()));
  // The buffer is the right length for 640 by 360 (345,600 bytes), so the image itself is valid
  // and the refusal below comes from write.
  const auto small = CameraImage::make(640, 360, std::vector<std::uint8_t>(640 * 360 * 3 / 2, 1));
  ASSERT_TRUE(small);
  EXPECT_FALSE(writer->write(*small));
  // Exactly one placeholder's bytes: the first frame went out whole and the refused one left
  // nothing behind.
  EXPECT_EQ(std::filesystem::file_size(path), CameraDeviceSource::placeholder()->bytes.size());
}

} // namespace
} // namespace tamberlyn
