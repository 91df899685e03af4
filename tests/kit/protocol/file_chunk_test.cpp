/*
 * Pins down the byte layout of a file chunk, 16 bytes of id, 8 of offset and then the data, by
 * encoding and decoding it, and fixes the wording of the transfer errors.
 */
#include "kit/protocol/file_chunk.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

const Uuid sampleId = *Uuid::parse("0123E567-89AB-4CDE-8F01-23456789ABCD");

TEST(FileChunk, LayoutIsRawIdThenBigEndianOffset) {
  const Bytes chunk = FileChunk::encode(sampleId, 65536, Bytes{7, 8});
  ASSERT_EQ(chunk.size(), 26u);
  EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + 4), (Bytes{0x01, 0x23, 0xE5, 0x67}));
  // 65536 is 0x10000, so with the highest byte first the 1 is third from the end.
  EXPECT_EQ(Bytes(chunk.begin() + 16, chunk.begin() + 24), (Bytes{0, 0, 0, 0, 0, 1, 0, 0}));
  const auto decoded = FileChunk::decode(chunk);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, sampleId);
  EXPECT_EQ(decoded->offset, 65536);
  EXPECT_EQ(Bytes(decoded->data.begin(), decoded->data.end()), (Bytes{7, 8}));
}

TEST(FileChunk, Boundaries) {
  // 23 bytes are one short of the header and are refused; 24 are a header with no data, which is
  // valid.
  EXPECT_FALSE(FileChunk::decode(Bytes(23, 0)).has_value());
  EXPECT_FALSE(FileChunk::decode(Bytes{}).has_value());
  const auto empty = FileChunk::decode(Bytes(24, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
  // The offset is read back as signed.
  Bytes negative(24, 0xFF);
  EXPECT_EQ(FileChunk::decode(negative)->offset, -1);
  // FileChunk::size counts the data alone, without the 24 header bytes, so a full chunk comes back
  // with exactly that many.
  const Bytes full = FileChunk::encode(sampleId, 0, Bytes(FileChunk::size, 1));
  EXPECT_EQ(FileChunk::decode(full)->data.size(), FileChunk::size);
}

TEST(FileTransferError, Descriptions) {
  EXPECT_STREQ(FileTransferError(FileTransferError::outOfOrder).what(),
               "Part of the file arrived out of order.");
  EXPECT_STREQ(FileTransferError(FileTransferError::tooLarge).what(),
               "More arrived than the file's size.");
  EXPECT_STREQ(FileTransferError(FileTransferError::incomplete).what(),
               "The file didn't arrive completely.");
  EXPECT_STREQ(FileTransferError(FileTransferError::notEnoughSpace).what(),
               "There isn't enough free space for it.");
  EXPECT_STREQ(FileTransferError(FileTransferError::tooMany).what(),
               "Too many files are arriving at once. Send fewer at a time.");
}

} // namespace
} // namespace tamberlyn
