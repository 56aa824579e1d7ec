/*
 * Takes one recording from naming its first file to gathering its final figures. Datagrams go from
 * the receivers through the capture, which merges them when there are two paths, then optionally
 * through the RTP stripper into either the rotating files or standard output; the observers see
 * them on the way and feed the checks and the index. start uses the capture and the receivers
 * without testing them, so reserve and openReceivers must have succeeded first. finish joins the
 * capture before it reads the figures and closes the sockets.
 */
#include "capture/recorder.h"

#include "capture/pathsettings.h"
#include "net/wallclock.h"

#include <new>

namespace halvorn {

// The first test that matches decides, so a write fault outranks lost datagrams, and those outrank
// stream damage. With complete counts and merged.lost at 3, the result is Damaged without a look
// at the stream report.
CaptureEnd EndOf(const RecordingResult &result)
{
    if (result.writeFault)
        return CaptureEnd::FileFault;
    if (NothingArrived(result.counts))
        return CaptureEnd::NoData;
    // What this machine lost is the recording's own fault, and comes first. A merged recording
    // loses nothing here as long as one path delivered: what a path lost is its own figure.
    if (!result.counts.complete())
        return CaptureEnd::Incomplete;
    // Gaps in the merged stream came on no path; a path without RTP left the stream unprotected.
    if (result.merge && (result.merge->merged.lost > 0 || result.merge->merged.withoutRtp))
        return CaptureEnd::Damaged;
    return result.stream.report.counts.damaged() ? CaptureEnd::Damaged : CaptureEnd::Complete;
}

std::vector<std::string> FindingSentences(const RecordingResult &result,
                                          const std::string &groupSeparator)
{
    std::vector<std::string> sentences;
    if (result.merge)
        sentences = MergeSentences(*result.merge, groupSeparator);
    const std::vector<std::string> stream = StreamSentences(result.stream, groupSeparator);
    sentences.insert(sentences.end(), stream.begin(), stream.end());
    return sentences;
}

// output() already runs in this initialiser list, so settings, files and standardOutputWriter must
// stay declared before stripWriter: members are initialised in the order of their declaration.
Recorder::Recorder(RecordingSettings newSettings, WallClock::time_point now)
    : settings(std::move(newSettings)), files(settings.rotation, FileFormatOf(settings.format)),
      standardOutputWriter(MakeDatagramWriter(settings.format, standardOutput)),
      stripWriter(output()), findingWatch(check)
{
    observers.add(findingWatch);
    observers.add(mdiMeter);
    firstName = toStandardOutput() ? std::string(StandardOutputName) : files.nameFirstFile(now);
}

// The choice rests on settings.descriptor, which nothing here changes after construction, so each
// call gives the same writer.
DatagramWriter &Recorder::output()
{
    return toStandardOutput() ? *standardOutputWriter : static_cast<DatagramWriter &>(files);
}

bool Recorder::firstFileHoldsData() const
{
    return !toStandardOutput() && !cutting() && files.firstFileHoldsData();
}

bool Recorder::reserve()
{
    // Only a failed allocation becomes false; any other exception goes on to the caller.
    try {
        capture.emplace(settings.bufferSize, settings.hooks, settings.also ? 2 : 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The checks see every datagram, and their findings reach the log as they happen.
    capture->setObserver(&observers);
    return true;
}

bool Recorder::openReceivers(const ReceiverSettings &first,
                             const std::function<FaultSink(std::size_t path)> &faultsOfPath)
{
    std::vector<ReceiverSettings> paths{first};
    if (settings.also)
        paths.push_back(SecondPathSettings(first, *settings.also));
    // Emptied first, so that a repeated call does not add its paths behind those of an earlier
    // one: start picks receivers by position.
    names.clear();
    receivers.clear();
    multicast = first.multicast;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        names.push_back(PathText(paths[index]));
        if (!receivers.emplace_back().open(paths[index], faultsOfPath(index))) {
            receivers.clear();
            return false;
        }
    }
    return true;
}

std::size_t Recorder::shortReceiveBuffer() const
{
    for (const UdpReceiver &receiver : receivers)
        if (const std::size_t granted = ReceiveBufferGranted(receiver.descriptor());
            granted != 0 && granted < ReceiveBufferRequest)
            return granted;
    return 0;
}

// An index past the opened paths, such as 1 in a one-path recording, also gives -1.
int Recorder::descriptor(std::size_t path) const
{
    return path < receivers.size() ? receivers[path].descriptor() : -1;
}

bool Recorder::openFile(bool keepExisting)
{
    if (toStandardOutput()) {
        standardOutput.useDescriptor(settings.descriptor);
        return true;
    }
    return files.openFirstFile(keepExisting);
}

void Recorder::start()
{
    DatagramWriter &writer =
        settings.stripRtp ? static_cast<DatagramWriter &>(stripWriter) : output();
    if (receivers.size() > 1) {
        const int sockets[] = {receivers[0].descriptor(), receivers[1].descriptor()};
        capture->start(sockets, writer, settings.mergeWindow);
    } else {
        capture->start(receivers.front().descriptor(), writer);
    }
    running = true;
}

RecordingResult Recorder::finish()
{
    RecordingResult result;
    if (running) {
        result.writeFault = !capture->join();
        result.counts = capture->counts();
        if (capture->pathCount() > 1) {
            MergeEnd &merge = result.merge.emplace();
            merge.names = names;
            for (std::size_t index = 0; index < capture->pathCount(); ++index)
                merge.paths.push_back(capture->pathCounts(index));
            merge.merged = capture->mergedCounts();
            merge.window = settings.mergeWindow;
        }
        // The second under way when the capture ended counts too.
        mdiMeter.finish(WallNowNs());
        result.worstMdi = mdiMeter.worst();
        running = false;
    } else {
        (void)output().finish();
    }
    if (result.writeFault)
        result.writeError = output().error();
    receivers.clear();
    // Filled by position: multicast and stripRtp are both bool, so swapping them would still
    // compile and misreport the stream.
    result.stream = {check.report(), multicast, settings.stripRtp, stripWriter.recordedWhole(),
                     stripWriter.rtcpLeftOut()};
    return result;
}

} // namespace halvorn
