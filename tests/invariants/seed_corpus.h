// Seed inputs for the fuzz targets, made with the real encoders and the packet builders so the
// fuzzer starts from well-formed traffic. The corpus generator writes them out; the protocol
// tests run them through the invariant checks as well.
#pragma once

#include "wire_builders.h"

#include "protocol/protocol.h"

#include <QByteArray>

#include <string>
#include <utility>
#include <vector>

namespace zorvik_fuzz {

using Seeds = std::vector<std::pair<std::string, QByteArray>>;

std::vector<RxRecord> sampleRecords();

QByteArray sampleDeviceInfoReply();

QByteArray sampleStream();

Seeds seedCorpus(const std::string& target);

const std::vector<std::string>& fuzzTargets();

} // namespace zorvik_fuzz
