# Reads a JSON log on standard input with Python's json, a reader that is not the program's: every
# line an object with a time and an event. Checks the end of the run the monitoring test makes,
# and prints the end's received and recorded bytes.
import json, sys
lines = [json.loads(line) for line in sys.stdin.buffer.read().split(b'\n') if line]
assert all(isinstance(l, dict) and l['time'] and l['event'] for l in lines), lines
events = [l['event'] for l in lines]
assert events[0] == 'status' and events[-1] == 'end', events
assert 'silence' in events and 'datagrams_again' in events, events
end = lines[-1]
assert end['file'] == 'a"b\\c\td\x01e\ufffdf.ts', repr(end['file'])
assert end['exit_status'] == 6, end
assert end['stream_continuity_errors_total'] == 1, end
print(end['received_bytes_total'], end['recorded_bytes_total'])
