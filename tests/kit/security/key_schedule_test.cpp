// The key schedule against values computed outside this code base, and the host/device mirror.
#include "kit/crypto/chacha_poly.h"
#include "kit/crypto/hkdf.h"
#include "kit/security/connection_secrets.h"
#include "kit/security/pairing.h"
#include "tests/support/test_bytes.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace tamberlyn {
namespace {

using testing::fromHex;
using testing::range;

// Made once by tests/kit/security/golden/make_golden.py (Python hashlib/hmac and the
// `cryptography` package, independent of this code) from the fixed inputs below.
const std::map<std::string, std::string> golden = {
    {"P", "20a03c2e09061851dbf53575fb425a3663741fbcbfa4eb5c37680d0ef9228e42"},
    {"P0", "a0bf52125527968da33cb98a17ba6e1f3a77d08645f13ada1f223aa9475a98af"},
    {"D", "a59a5a6b2389a2537fdb4563ac4e100645b9ec4430b196e29e148f89c814b47a"},
    {"I", "44d194cc3c51ced2040090951988979b"},
    {"macShare", "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a"},
    {"deviceShare", "675dd574ed7789310b3d2e7681f3790b466c773b1521fecf36577958371ea52f"},
    {"proof", "2052f34e4e536d7b7ad2e8a95b537cd63d53ea8f90e356647062a8f0cbac72e5"},
    {"proofNoShares", "ed597b9ef82f53d5f2d2b8b4f0863323f151deb750481a9678b7688cc0df5bc8"},
    {"W", "53ff8695dd1ef4511532bb207d35ecf620f5bd86220a5ccabb2243f9762d0df8"},
    {"R", "961a2f9e3930f3153783353ee6ee5e465e4f9b72701d9ded5d9f0037840e9c41"},
    {"frameMacToDevice", "88000950a962eb3d8486f5caf09cc29e8d696141e5658220caabb90f2ca18a88"},
    {"frameDeviceToMac", "a764870e60417e008e06d66350f6d51e91b3ebaa5b1fe35e885904356a23ee49"},
    {"soundMacToDevice", "250e8ce5158b371b22db7d5dba1c6204ea31497061039f2c5c0e24894685c960"},
    {"soundDeviceToMac", "00b1e4c96ed662d6054e3ebd2c528e1bdda5f7e0bcf0668df1a1c7a5e83ffa3f"},
    {"sealed",
     "a0a1a2a3a4a5a6a7a8a9aaab672d7601fcfff81f2e96d08f3d0caf925358c6963eb1705b6d618ef87339768d"
     "a76677b1fce6ba5640ca4e48352e8e67"},
};

std::string hex(const SecretBytes& key) {
  return hexString(key.view());
}

// Holds the inputs the golden values were computed from. The framework builds a new fixture for
// each test, so mac and device start without an agreement every time.
class KeySchedule : public ::testing::Test {
protected:
  // The end of a range is not included: this is 00 to 0f, 16 bytes. Changing any input here
  // invalidates the golden values that depend on it.
  const Bytes token = range(0x00, 0x10);
  const std::string hostID = "6F1C8B2E-4A7D-4E2B-9C31-0D5E8A7F1B24";
  const Bytes secret = range(0x20, 0x40);
  const std::string deviceID = "D3B07384-D113-4EC6-A9B8-2F1E5C6D7A80";
  // 32 bytes, the one length that verifyHelloProof accepts for a challenge.
  const Bytes challenge = range(0x80, 0xa0);

  // Builds a side from the 32 consecutive bytes starting at from, in place of a random private
  // key. With 0x40 and 0x60 the two keys are 40 to 5f and 60 to 7f, so they share no byte.
  static ConnectionSecrets fixedSide(int from) {
    return ConnectionSecrets(*X25519KeyPair::fromPrivateKey(range(from, from + 32)));
  }
  ConnectionSecrets mac = fixedSide(0x40);
  ConnectionSecrets device = fixedSide(0x60);
  // The device's share comes first whichever side is asking. Both sides feed these 64 bytes into
  // their derivation, so they have to build them in the same order.
  Bytes shares() const { return ConnectionSecrets::shares(device.share(), mac.share()); }
};

TEST_F(KeySchedule, PairingAndDeviceKeysMatchGoldenValues) {
  EXPECT_EQ(hex(Pairing::pairingKey(token, hostID)), golden.at("P"));
  // An empty host ID gives the key for a typed code, which carries the token but not the host it
  // belongs to.
  EXPECT_EQ(hex(Pairing::pairingKey(token, "")), golden.at("P0"));
  EXPECT_EQ(hex(Pairing::sessionKey(secret, deviceID)), golden.at("D"));
  // The identity is already hex text, so it is compared directly and not through hex().
  EXPECT_EQ(Pairing::sessionIdentity(secret, deviceID), golden.at("I"));

  // Bundles the two values checked above, so a caller cannot pair the identity of one device with
  // the key of another.
  const PreSharedKey psk = Pairing::sessionPSK(secret, deviceID);
  EXPECT_EQ(psk.identity, golden.at("I"));
  EXPECT_EQ(hex(psk.key), golden.at("D"));
}

TEST_F(KeySchedule, ProofsMatchGoldenValuesAndVerify) {
  const SecretBytes d = Pairing::sessionKey(secret, deviceID);
  // The proof binds the challenge, the device ID and both shares to the key. The verifier must be
  // given the same four inputs to reach the same 32 bytes.
  const Bytes proof = Pairing::helloProof(d.view(), challenge, deviceID, shares());
  EXPECT_EQ(hexString(proof), golden.at("proof"));
  EXPECT_TRUE(Pairing::verifyHelloProof(proof, d.view(), challenge, deviceID, shares()));

  const SecretBytes p0 = Pairing::pairingKey(token, "");
  // Empty shares are a valid input with a proof of their own, and verifying needs the same empty
  // value.
  const Bytes bare = Pairing::helloProof(p0.view(), challenge, deviceID, {});
  EXPECT_EQ(hexString(bare), golden.at("proofNoShares"));
  EXPECT_TRUE(Pairing::verifyHelloProof(bare, p0.view(), challenge, deviceID, {}));
}

TEST_F(KeySchedule, AgreementMatchesGoldenValuesOnBothSides) {
  EXPECT_EQ(hexString(mac.share()), golden.at("macShare"));
  EXPECT_EQ(hexString(device.share()), golden.at("deviceShare"));
  const SecretBytes d = Pairing::sessionKey(secret, deviceID);
  // Each side passes in the other's share, while the challenge, the joined shares and D are the
  // same for both. The order of the two calls does not matter.
  ASSERT_TRUE(mac.agree(device.share(), challenge, shares(), d.view()));
  ASSERT_TRUE(device.agree(mac.share(), challenge, shares(), d.view()));

  // The flag says which side is asking: true for the host, false for the device. It decides which
  // of the two direction keys is for sending and which for receiving.
  const auto macFrames = mac.sessionKeys(true);
  const auto macSound = mac.soundKeys(true);
  ASSERT_TRUE(macFrames && macSound);
  EXPECT_EQ(hex(macFrames->send), golden.at("frameMacToDevice"));
  EXPECT_EQ(hex(macFrames->receive), golden.at("frameDeviceToMac"));
  EXPECT_EQ(hex(macSound->send), golden.at("soundMacToDevice"));
  EXPECT_EQ(hex(macSound->receive), golden.at("soundDeviceToMac"));

  // The device's pairs are the host's, crossed.
  const auto deviceFrames = device.sessionKeys(false);
  // Passing true here as well would give both sides the same sending key, and neither could read
  // the other.
  const auto deviceSound = device.soundKeys(false);
  ASSERT_TRUE(deviceFrames && deviceSound);
  EXPECT_EQ(deviceFrames->send, macFrames->receive);
  EXPECT_EQ(deviceFrames->receive, macFrames->send);
  EXPECT_EQ(deviceSound->send, macSound->receive);
  EXPECT_EQ(deviceSound->receive, macSound->send);
  // Frames and sound get different keys in the same direction, although they come from one
  // agreement.
  EXPECT_FALSE(macFrames->send == macSound->send);

  // The golden box was sealed under W with a known nonce: both sides open it, so both hold W.
  const Bytes box = fromHex(golden.at("sealed"));
  // 12 bytes of nonce, 32 of encrypted secret and 16 of authentication tag.
  EXPECT_EQ(box.size(), 60u);
  EXPECT_EQ(mac.open(box), secret);
  EXPECT_EQ(device.open(box), secret);
  // The nonce a0 to ab stands unencrypted at the front of the box. Fixing it makes the output
  // repeatable; seal() takes a new one each time, so its boxes cannot be compared with a golden
  // value.
  EXPECT_EQ(
      hexString(ChaChaPoly::sealWithNonce(fromHex(golden.at("W")), range(0xa0, 0xac), secret)),
      golden.at("sealed"));
  // W and R from their recipe, step by step through the primitives.
  SecretBytes ikm = *X25519KeyPair::fromPrivateKey(range(0x40, 0x60))->sharedSecret(device.share());
  // D follows the 32 bytes of the shared secret, so the keys depend on the exchange and on the
  // long-term key together. InputOrderMatters covers what happens when these inputs change.
  ikm.append(d.view());
  const Bytes both = shares();
  // The info is a label followed directly by the 64 bytes of shares, and the challenge serves as
  // the salt.
  Bytes info = toBytes("fpzkffbhf.dero.l8");
  info.insert(info.end(), both.begin(), both.end());
  EXPECT_EQ(hex(hkdfSha256(ikm.view(), challenge, info)), golden.at("W"));
  // W and R differ in the label alone; key material, salt and shares are the same. A changed label
  // therefore changes the key and stops both sides from understanding a peer with the old one.
  info = toBytes("tamberlyn.session.v1");
  info.insert(info.end(), both.begin(), both.end());
  EXPECT_EQ(hex(hkdfSha256(ikm.view(), challenge, info)), golden.at("R"));
}

TEST_F(KeySchedule, SealedValuesTravelBetweenSides) {
  const SecretBytes d = Pairing::sessionKey(secret, deviceID);
  ASSERT_TRUE(mac.agree(device.share(), challenge, shares(), d.view()));
  ASSERT_TRUE(device.agree(mac.share(), challenge, shares(), d.view()));

  const Bytes box = mac.seal(secret);
  EXPECT_EQ(box.size(), 60u);
  // The same text sealed twice under the same key must give different boxes, since repeating a
  // nonce with ChaCha20-Poly1305 breaks its protection.
  EXPECT_NE(box, mac.seal(secret)) << "fresh nonce per seal";
  EXPECT_EQ(device.open(box), secret);
  EXPECT_EQ(mac.open(device.seal(asBytes("pässword"))), toBytes("pässword"));
  // An empty message is allowed. Its box is 28 bytes, nonce and tag alone, and opens to an empty
  // value.
  EXPECT_EQ(device.open(mac.seal({})), Bytes{});

  // Turns the exception into a value that can be compared. The device already has its keys, so
  // noKey can only come from the last line, which makes a box that opens by mistake fail the
  // check.
  const auto refusal = [&](ByteView bad) {
    try {
      (void)device.open(bad);
    } catch (const ConnectionSecretsException& e) {
      return e.error();
    }
    return ConnectionSecretsError::noKey; // not reached when the box is refused
  };
  Bytes flipped = box;
  // Byte 20 lies in the encrypted part, which runs from 12 to 43. One changed bit must fail the
  // tag instead of giving a slightly wrong secret.
  flipped[20] ^= 0x01;
  EXPECT_EQ(refusal(flipped), ConnectionSecretsError::unreadableBox);
  // One byte less than the 28 that nonce and tag need, so the length has to be checked before the
  // box is split.
  EXPECT_EQ(refusal(ByteView(box).first(27)), ConnectionSecretsError::unreadableBox);
  EXPECT_EQ(refusal({}), ConnectionSecretsError::unreadableBox);
}

TEST_F(KeySchedule, EverythingWaitsForAnAgreement) {
  EXPECT_FALSE(mac.isReady());
  // Asking for keys too early gives no value, while sealing and opening throw. A caller has to be
  // ready for both.
  EXPECT_FALSE(mac.sessionKeys(true));
  EXPECT_FALSE(mac.soundKeys(false));
  // The box for open() has the size of a real one, 60 bytes, so the expected error is the missing
  // key and not a bad length.
  for (auto operation : {0, 1}) {
    try {
      if (operation == 0)
        (void)mac.seal(secret);
      else
        (void)mac.open(Bytes(60, 0));
      // Reached when nothing was thrown; without it a call that succeeds would pass unnoticed.
      ADD_FAILURE() << "operation " << operation << " did not throw";
    } catch (const ConnectionSecretsException& e) {
      EXPECT_EQ(e.error(), ConnectionSecretsError::noKey);
    }
  }
}

TEST_F(KeySchedule, RefusedSharesChangeNothing) {
  const SecretBytes d = Pairing::sessionKey(secret, deviceID);
  // As Curve25519 points, 0 and 1 have low order: the shared secret comes out as zero for every
  // private key. Accepting one would let a peer fix the outcome, so agree() refuses them although
  // their length is right.
  Bytes lowOrder(32, 0);
  lowOrder[0] = 1;
  for (const Bytes& bad : {Bytes(31, 7), Bytes(33, 7), Bytes{}, Bytes(32, 0), lowOrder}) {
    EXPECT_FALSE(mac.agree(bad, challenge, shares(), d.view())) << bad.size();
    // Checked after each bad share, because a refusal that left half the state behind would show
    // here.
    EXPECT_FALSE(mac.isReady());
  }
  // The peer's share is good in these calls, so the refusal comes from the key itself: it may be
  // neither empty nor shorter than 32 bytes.
  EXPECT_FALSE(mac.agree(device.share(), challenge, shares(), Bytes{})) << "empty key";
  EXPECT_FALSE(mac.agree(device.share(), challenge, shares(), Bytes(31, 1))) << "short key";
  EXPECT_FALSE(mac.agree(device.share(), challenge, Bytes(64 * 1024, 1), d.view()))
      << "shares too long to derive from";
  EXPECT_FALSE(mac.isReady());

  // After a good agreement a refused one keeps the keys it had.
  ASSERT_TRUE(mac.agree(device.share(), challenge, shares(), d.view()));
  // Kept from before the refused call, to compare with what the host holds afterwards.
  const auto before = mac.sessionKeys(true);
  EXPECT_FALSE(mac.agree(Bytes(31, 7), challenge, shares(), d.view()));
  EXPECT_TRUE(mac.isReady());
  EXPECT_EQ(mac.sessionKeys(true)->send, before->send);
  // The frame keys and the key for boxes are stored apart, so opening the golden box shows that W
  // survived the refusal as well.
  EXPECT_EQ(mac.open(fromHex(golden.at("sealed"))), secret);

  // A later good agreement replaces both keys.
  ASSERT_TRUE(mac.agree(device.share(), range(0, 32), shares(), d.view()));
  // The challenge is the one input that changed, 00 to 1f in place of 80 to 9f, and that is enough
  // for new keys even with the same shares and D.
  EXPECT_FALSE(mac.sessionKeys(true)->send == before->send);
}

TEST_F(KeySchedule, InputOrderMatters) {
  // The key material is the shared secret first, then K; the shares are device first. Each
  // swap must change the keys, or the two sides could agree on the wrong thing.
  const SecretBytes d = Pairing::sessionKey(secret, deviceID);
  ASSERT_TRUE(mac.agree(device.share(), challenge, shares(), d.view()));
  const auto reference = mac.sessionKeys(true);
  // Has the same private key as mac, so a difference from the reference can only come from the
  // input that is varied.
  ConnectionSecrets other = fixedSide(0x40);
  ASSERT_TRUE(other.agree(device.share(), challenge,
                          ConnectionSecrets::shares(mac.share(), device.share()), d.view()));
  EXPECT_FALSE(other.sessionKeys(true)->send == reference->send);
  // The shares are back in the right order and P takes the place of D. The agreement itself
  // succeeds, as nothing in it can tell that the key is another; the difference shows in the
  // derived keys.
  ASSERT_TRUE(
      other.agree(device.share(), challenge, shares(), Pairing::pairingKey(token, hostID).view()));
  EXPECT_FALSE(other.sessionKeys(true)->send == reference->send);
}

TEST_F(KeySchedule, FreshPairsAgreeInTheMirror) {
  // Without an argument each side makes a random key pair, so this covers the mirror for keys
  // other than the fixed ones.
  ConnectionSecrets host, client;
  EXPECT_EQ(host.share().size(), 32u);
  // The client takes the device's place and so comes first: 32 bytes of its share, then 32 of the
  // host's.
  const Bytes both = ConnectionSecrets::shares(client.share(), host.share());
  EXPECT_EQ(both.size(), 64u);
  const Bytes nonce = Pairing::randomBytes(Pairing::challengeLength);
  // agree() takes any 32-byte key that both sides hold; here it is a new device secret used
  // directly.
  const SecretBytes k = Pairing::newDeviceSecret();
  ASSERT_TRUE(host.agree(client.share(), nonce, both, k.view()));
  ASSERT_TRUE(client.agree(host.share(), nonce, both, k.view()));
  EXPECT_EQ(host.sessionKeys(true)->send, client.sessionKeys(false)->receive);
  EXPECT_EQ(host.soundKeys(true)->receive, client.soundKeys(false)->send);
  EXPECT_EQ(client.open(host.seal(asBytes("grant"))), toBytes("grant"));
}

TEST_F(KeySchedule, ProofRefusals) {
  const SecretBytes d = Pairing::sessionKey(secret, deviceID);
  const Bytes proof = Pairing::helloProof(d.view(), challenge, deviceID, shares());

  // Challenges of the wrong length are refused even with a proof made over exactly them.
  for (std::size_t length : {0u, 31u, 33u}) {
    // helloProof makes a proof for any length, so the refusal must come from the verifier.
    // Otherwise an empty challenge would give a proof that could be replayed.
    const Bytes nonce(length, 0x42);
    const Bytes made = Pairing::helloProof(d.view(), nonce, deviceID, shares());
    EXPECT_FALSE(Pairing::verifyHelloProof(made, d.view(), nonce, deviceID, shares())) << length;
  }
  // A matching beginning is not enough. The proof must have the full length, and the next check
  // adds a byte to one that is otherwise right.
  EXPECT_FALSE(Pairing::verifyHelloProof(ByteView(proof).first(31), d.view(), challenge, deviceID,
                                         shares()));
  Bytes longer = proof;
  longer.push_back(0);
  EXPECT_FALSE(Pairing::verifyHelloProof(longer, d.view(), challenge, deviceID, shares()));
  EXPECT_FALSE(Pairing::verifyHelloProof({}, d.view(), challenge, deviceID, shares()));
  Bytes flipped = proof;
  // The change is in the last byte, so a comparison that stops early would miss it.
  flipped[31] ^= 0x80;
  EXPECT_FALSE(Pairing::verifyHelloProof(flipped, d.view(), challenge, deviceID, shares()));
  EXPECT_FALSE(Pairing::verifyHelloProof(proof, d.view(), challenge, "other", shares()));
  // A proof made with shares does not pass without them, so the shares cannot be stripped from a
  // hello on the way.
  EXPECT_FALSE(Pairing::verifyHelloProof(proof, d.view(), challenge, deviceID, {}));
}

TEST_F(KeySchedule, PairingProofTriesInvitationKeyThenTypedKey) {
  const SecretBytes p = Pairing::pairingKey(token, hostID);
  const SecretBytes p0 = Pairing::pairingKey(token, "");
  EXPECT_FALSE(p == p0);

  // What a device sends after the code was typed: it does not know the host ID, so it can only use
  // P0. That proof fails under P alone, as the next line checks.
  const Bytes typed = Pairing::helloProof(p0.view(), challenge, deviceID, shares());
  EXPECT_FALSE(Pairing::verifyHelloProof(typed, p.view(), challenge, deviceID, shares()));
  // The result is the key that fitted and not just a yes, because the host must go on with the
  // same key as the device.
  auto key = Pairing::verifyPairingProof(typed, token, hostID, challenge, deviceID, shares());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, p0);

  const Bytes read = Pairing::helloProof(p.view(), challenge, deviceID, shares());
  key = Pairing::verifyPairingProof(read, token, hostID, challenge, deviceID, shares());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, p);

  // 32 bytes of 01 are neither P nor P0, so no key comes back.
  const Bytes wrong = Pairing::helloProof(Bytes(32, 1), challenge, deviceID, shares());
  EXPECT_FALSE(Pairing::verifyPairingProof(wrong, token, hostID, challenge, deviceID, shares()));
}

TEST_F(KeySchedule, HelloMessageLayout) {
  // The message is an 18-byte label, the 32-byte challenge, the device ID and then the shares.
  // With "id" and no shares that makes 52 bytes.
  const Bytes bare = Pairing::helloMessage(challenge, "id", {});
  EXPECT_EQ(toString(ByteView(bare).first(18)), "lrfwkmcwl.whfce.r5");
  EXPECT_EQ(bare.size(), 18u + 32 + 2);
  const Bytes full = Pairing::helloMessage(challenge, "id", Bytes{9});
  // With shares the label is a different one of the same length, so the two forms cannot be
  // mistaken for each other and the challenge stays at offset 18.
  EXPECT_EQ(toString(ByteView(full).first(18)), "ulxcshgco.kukzf.m8");
  EXPECT_EQ(full.back(), 9);
  // 18 + 32 puts the device ID at offset 50. It has no length in front of it, and the shares
  // follow at once.
  EXPECT_EQ(toString(ByteView(full).subspan(50, 2)), "id");
}

TEST_F(KeySchedule, IdentitiesAndKeyLists) {
  // The identity has 32 lower-case hex digits whatever the length of the device ID, even for an
  // empty one.
  for (const std::string& id : {std::string(), std::string("x"), deviceID}) {
    const std::string identity = Pairing::sessionIdentity(secret, id);
    EXPECT_EQ(identity.size(), 32u);
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The identity is keyed by the raw secret, not by D.
  EXPECT_NE(Pairing::sessionIdentity(Pairing::sessionKey(secret, deviceID).view(), deviceID),
            golden.at("I"));

  // The order is fixed: first the derived identity, then the device ID in plain form, which goes
  // with D.
  const auto deviceKeys = Pairing::devicePSKs(secret, deviceID);
  ASSERT_EQ(deviceKeys.size(), 2u);
  EXPECT_EQ(deviceKeys[0].identity, golden.at("I"));
  EXPECT_EQ(deviceKeys[1].identity, deviceID);
  EXPECT_EQ(hex(deviceKeys[1].key), golden.at("D"));

  // These identities are constants and tell nothing about the token or the host. They say which
  // key is meant: the first goes with P, the second with P0 for a typed code.
  const auto invitationKeys = Pairing::invitationPSKs(token, hostID);
  ASSERT_EQ(invitationKeys.size(), 2u);
  EXPECT_EQ(invitationKeys[0].identity, "xfyxysjau-jynn");
  EXPECT_EQ(hex(invitationKeys[0].key), golden.at("P"));
  EXPECT_EQ(invitationKeys[1].identity, "mufwulmsf-chku-ggvfb");
  EXPECT_EQ(hex(invitationKeys[1].key), golden.at("P0"));
}

TEST(PairingRandomTest, LengthsAndFreshness) {
  EXPECT_EQ(Pairing::newToken().size(), 16u);
  EXPECT_EQ(Pairing::newDeviceSecret().size(), 32u);
  EXPECT_EQ(Pairing::randomBytes(Pairing::challengeLength).size(), 32u);
  // Two random 16-byte tokens are equal with a chance of 1 in 2^128, so a failure here means the
  // random source repeats itself.
  EXPECT_FALSE(Pairing::newToken() == Pairing::newToken());
  // Every byte takes two lower-case digits; without the leading zero 00 would shrink to 0 and the
  // text would no longer line up with the bytes.
  EXPECT_EQ(Pairing::hexString(Bytes{0x00, 0xab, 0x7f}), "00ab7f");
}

} // namespace
} // namespace tamberlyn
