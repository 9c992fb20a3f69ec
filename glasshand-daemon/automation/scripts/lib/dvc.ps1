# Dynamic virtual channel transport of the automation agent.
#
# The agent talks to the daemon over the dynamic virtual channel "Glasshand::Automation", opened
# through the WTS API. The channel's file handle is opened for overlapped I/O, so every read and write
# on it is overlapped. A read returns one chunk of at most CHANNEL_CHUNK_LENGTH bytes behind an 8-byte
# CHANNEL_PDU_HEADER (total message length, flags); a message longer than one chunk arrives in several
# reads, which are joined here (first/last flags, declared total length, 1 MiB limit). A write hands the
# whole message to one WriteFile and the platform splits it.
#
# Every message is the UTF-8 text of one compact JSON object.

$script:DvcChannelName = 'Glasshand::Automation'
$script:MaxMessageSize = 1048576
$script:ChannelPduHeaderSize = 8
$script:DvcChannel = $null

if (-not ('Glasshand.Agent.DvcChannel' -as [type])) {
    Add-Type -Language CSharp -TypeDefinition @'
using System;
using System.Collections;
using System.Globalization;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Glasshand.Agent
{
    // A failure of the channel or of a message on it; the text is what the agent logs and reports.
    public sealed class DvcException : Exception
    {
        public DvcException(string message) : base(message) { }
    }

    // Joins the chunks of channel messages. Every chunk starts with a CHANNEL_PDU_HEADER:
    // length (UInt32 LE, total length of the whole message) and flags (UInt32 LE).
    public sealed class ChunkAssembler
    {
        public const int HeaderSize = 8;
        public const uint FlagFirst = 0x01;
        public const uint FlagLast = 0x02;

        private readonly int maxMessageSize;
        private byte[] message;
        private int filled;
        private long expected;
        private bool assembling;
        private bool oversized;

        public ChunkAssembler(int maxMessageSize)
        {
            this.maxMessageSize = maxMessageSize;
        }

        public bool Assembling { get { return assembling; } }

        // Takes the first count bytes of chunk. Returns the whole message when this chunk completes one,
        // null while more chunks are due. Throws DvcException for a malformed chunk or an oversized
        // message; the assembler is then ready for the next message.
        public byte[] Feed(byte[] chunk, int count)
        {
            if (count <= HeaderSize)
            {
                Reset();
                throw new DvcException(string.Format(CultureInfo.InvariantCulture,
                    "Message too short: {0} bytes (need more than {1})", count, HeaderSize));
            }
            long total = BitConverter.ToUInt32(chunk, 0);
            uint flags = BitConverter.ToUInt32(chunk, 4);
            int dataLength = count - HeaderSize;

            // A first chunk always starts a new message (a message cut short before it is dropped);
            // without a message in progress any chunk starts one.
            if ((flags & FlagFirst) != 0 || !assembling)
            {
                Reset();
                assembling = true;
                expected = total;
                oversized = total > maxMessageSize;
                if (!oversized) message = new byte[total];
            }

            if (filled + (long)dataLength > expected)
            {
                long declared = expected;
                Reset();
                throw new DvcException(string.Format(CultureInfo.InvariantCulture,
                    "Message chunk overruns the declared length of {0} bytes", declared));
            }
            if (!oversized) Buffer.BlockCopy(chunk, HeaderSize, message, filled, dataLength);
            filled += dataLength;

            bool last = (flags & FlagLast) != 0;
            if (!last && filled < expected) return null;

            long size = expected;
            bool tooLarge = oversized;
            bool complete = filled == expected;
            int got = filled;
            byte[] result = message;
            Reset();
            if (tooLarge)
                throw new DvcException(string.Format(CultureInfo.InvariantCulture,
                    "Message too large: {0} bytes (limit {1})", size, maxMessageSize));
            if (!complete)
                throw new DvcException(string.Format(CultureInfo.InvariantCulture,
                    "Message ended early: {0} of {1} bytes", got, size));
            return result;
        }

        private void Reset()
        {
            message = null;
            filled = 0;
            expected = 0;
            assembling = false;
            oversized = false;
        }
    }

    // Compact JSON for the agent's answers. Dictionaries keep their own key order ([ordered] tables keep
    // insertion order); lists and arrays stay arrays whatever their length. Values nested deeper than
    // maxDepth are written as their text, as are values of types JSON has no form for.
    public static class CompactJson
    {
        public static string Write(object value, int maxDepth)
        {
            StringBuilder sb = new StringBuilder(256);
            WriteValue(sb, value, 0, maxDepth);
            return sb.ToString();
        }

        private static object Unwrap(object value)
        {
            // PowerShell hands values over wrapped in a PSObject; use the object inside it.
            while (value != null)
            {
                Type t = value.GetType();
                if (t.FullName != "System.Management.Automation.PSObject") break;
                object inner = t.GetProperty("BaseObject").GetValue(value, null);
                if (ReferenceEquals(inner, value)) break;
                value = inner;
            }
            return value;
        }

        private static void WriteValue(StringBuilder sb, object value, int depth, int maxDepth)
        {
            value = Unwrap(value);
            if (value == null || value is DBNull) { sb.Append("null"); return; }
            if (value is string) { WriteString(sb, (string)value); return; }
            if (value is char) { WriteString(sb, value.ToString()); return; }
            if (value is bool) { sb.Append((bool)value ? "true" : "false"); return; }
            if (value is Enum) { WriteString(sb, value.ToString()); return; }
            if (value is int || value is long || value is short || value is sbyte ||
                value is uint || value is ulong || value is ushort || value is byte || value is decimal)
            {
                sb.Append(Convert.ToString(value, CultureInfo.InvariantCulture));
                return;
            }
            if (value is double || value is float)
            {
                double d = Convert.ToDouble(value, CultureInfo.InvariantCulture);
                if (double.IsNaN(d) || double.IsInfinity(d)) sb.Append("null");
                else sb.Append(d.ToString("R", CultureInfo.InvariantCulture));
                return;
            }
            if (value is IntPtr) { sb.Append(((IntPtr)value).ToInt64().ToString(CultureInfo.InvariantCulture)); return; }
            if (value is DateTime)
            {
                WriteString(sb, ((DateTime)value).ToString("o", CultureInfo.InvariantCulture));
                return;
            }
            if (depth >= maxDepth) { WriteString(sb, value.ToString()); return; }

            IDictionary dict = value as IDictionary;
            if (dict != null)
            {
                sb.Append('{');
                bool first = true;
                foreach (DictionaryEntry entry in dict)
                {
                    if (!first) sb.Append(',');
                    first = false;
                    WriteString(sb, Convert.ToString(Unwrap(entry.Key), CultureInfo.InvariantCulture));
                    sb.Append(':');
                    WriteValue(sb, entry.Value, depth + 1, maxDepth);
                }
                sb.Append('}');
                return;
            }
            IEnumerable list = value as IEnumerable;
            if (list != null)
            {
                sb.Append('[');
                bool first = true;
                foreach (object item in list)
                {
                    if (!first) sb.Append(',');
                    first = false;
                    WriteValue(sb, item, depth + 1, maxDepth);
                }
                sb.Append(']');
                return;
            }
            WriteString(sb, value.ToString());
        }

        private static void WriteString(StringBuilder sb, string s)
        {
            sb.Append('"');
            foreach (char c in s)
            {
                switch (c)
                {
                    case '"': sb.Append("\\\""); break;
                    case '\\': sb.Append("\\\\"); break;
                    case '\b': sb.Append("\\b"); break;
                    case '\f': sb.Append("\\f"); break;
                    case '\n': sb.Append("\\n"); break;
                    case '\r': sb.Append("\\r"); break;
                    case '\t': sb.Append("\\t"); break;
                    default:
                        if (c < 0x20) sb.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                        else sb.Append(c);
                        break;
                }
            }
            sb.Append('"');
        }
    }

    // One open dynamic virtual channel: the WTS channel handle and a duplicate of its file handle,
    // on which all I/O is overlapped.
    public sealed class DvcChannel : IDisposable
    {
        private const int WtsCurrentSession = -1;
        private const int WtsChannelOptionDynamic = 1;
        private const int WtsVirtualFileHandle = 1;
        private const uint DuplicateSameAccess = 2;
        private const int ErrorIoPending = 997;
        private const int ErrorBrokenPipe = 109;

        [DllImport("wtsapi32.dll", SetLastError = true, CharSet = CharSet.Ansi)]
        private static extern IntPtr WTSVirtualChannelOpenEx(int sessionId, string virtualName, int flags);

        [DllImport("wtsapi32.dll", SetLastError = true)]
        private static extern bool WTSVirtualChannelQuery(IntPtr channel, int virtualClass, out IntPtr buffer, out int bytesReturned);

        [DllImport("wtsapi32.dll")]
        private static extern void WTSFreeMemory(IntPtr memory);

        [DllImport("wtsapi32.dll", SetLastError = true)]
        private static extern bool WTSVirtualChannelClose(IntPtr channel);

        [DllImport("kernel32.dll")]
        private static extern IntPtr GetCurrentProcess();

        [DllImport("kernel32.dll", SetLastError = true)]
        private static extern bool DuplicateHandle(IntPtr sourceProcess, IntPtr sourceHandle, IntPtr targetProcess,
            out IntPtr targetHandle, uint desiredAccess, bool inheritHandle, uint options);

        [DllImport("kernel32.dll", SetLastError = true)]
        private static extern bool CloseHandle(IntPtr handle);

        [DllImport("kernel32.dll", SetLastError = true)]
        private static extern IntPtr CreateEvent(IntPtr attributes, bool manualReset, bool initialState, string name);

        [DllImport("kernel32.dll", SetLastError = true)]
        private static extern bool ReadFile(IntPtr file, IntPtr buffer, int toRead, IntPtr read, IntPtr overlapped);

        [DllImport("kernel32.dll", SetLastError = true)]
        private static extern bool WriteFile(IntPtr file, IntPtr buffer, int toWrite, IntPtr written, IntPtr overlapped);

        [DllImport("kernel32.dll", SetLastError = true)]
        private static extern bool GetOverlappedResult(IntPtr file, IntPtr overlapped, out int transferred, bool wait);

        private IntPtr channel;
        private IntPtr file;
        private IntPtr readBuffer;
        private readonly int readBufferSize;
        private readonly ChunkAssembler assembler;
        private readonly UTF8Encoding strictUtf8 = new UTF8Encoding(false, true);
        private readonly UTF8Encoding utf8 = new UTF8Encoding(false, false);

        private DvcChannel(IntPtr channel, IntPtr file, int maxMessageSize)
        {
            this.channel = channel;
            this.file = file;
            // One chunk never exceeds one message plus its header.
            readBufferSize = maxMessageSize + ChunkAssembler.HeaderSize;
            readBuffer = Marshal.AllocHGlobal(readBufferSize);
            assembler = new ChunkAssembler(maxMessageSize);
        }

        public IntPtr FileHandle { get { return file; } }

        // priority: 0 low, 2 medium, 4 high, 6 real-time.
        public static DvcChannel Open(string name, int priority, int maxMessageSize)
        {
            IntPtr channel = WTSVirtualChannelOpenEx(WtsCurrentSession, name, WtsChannelOptionDynamic | priority);
            if (channel == IntPtr.Zero)
                throw new DvcException(string.Format(CultureInfo.InvariantCulture,
                    "Failed to open DVC channel '{0}': Win32 error {1}", name, Marshal.GetLastWin32Error()));

            IntPtr buffer;
            int size;
            if (!WTSVirtualChannelQuery(channel, WtsVirtualFileHandle, out buffer, out size))
            {
                int error = Marshal.GetLastWin32Error();
                WTSVirtualChannelClose(channel);
                throw new DvcException(string.Format(CultureInfo.InvariantCulture,
                    "WTSVirtualChannelQuery failed: Win32 error {0}", error));
            }
            if (size != IntPtr.Size)
            {
                WTSFreeMemory(buffer);
                WTSVirtualChannelClose(channel);
                throw new DvcException(string.Format(CultureInfo.InvariantCulture,
                    "WTSVirtualChannelQuery returned unexpected size: {0}", size));
            }
            IntPtr queried = Marshal.ReadIntPtr(buffer);
            WTSFreeMemory(buffer);

            // The channel handle owns the queried handle: keep a duplicate of our own.
            IntPtr file;
            IntPtr self = GetCurrentProcess();
            if (!DuplicateHandle(self, queried, self, out file, 0, false, DuplicateSameAccess))
            {
                int error = Marshal.GetLastWin32Error();
                WTSVirtualChannelClose(channel);
                throw new DvcException(string.Format(CultureInfo.InvariantCulture,
                    "DuplicateHandle failed: Win32 error {0}", error));
            }
            return new DvcChannel(channel, file, maxMessageSize);
        }

        // Blocks until a whole message has arrived and returns its text (a leading U+FEFF removed),
        // or null for an empty read.
        public string ReadMessage()
        {
            while (true)
            {
                int count = Transfer(false, readBuffer, readBufferSize);
                if (count == 0) return null;
                byte[] chunk = new byte[count];
                Marshal.Copy(readBuffer, chunk, 0, count);
                byte[] message = assembler.Feed(chunk, count);
                if (message == null) continue;
                string text = strictUtf8.GetString(message);
                if (text.Length > 0 && text[0] == '\uFEFF') text = text.Substring(1);
                return text;
            }
        }

        // Writes one message as UTF-8 without a byte-order mark.
        public void WriteMessage(string text)
        {
            byte[] bytes = utf8.GetBytes(text);
            IntPtr buffer = Marshal.AllocHGlobal(Math.Max(bytes.Length, 1));
            try
            {
                Marshal.Copy(bytes, 0, buffer, bytes.Length);
                int written = Transfer(true, buffer, bytes.Length);
                if (written != bytes.Length)
                    throw new DvcException(string.Format(CultureInfo.InvariantCulture,
                        "Incomplete write: wrote {0} of {1} bytes", written, bytes.Length));
            }
            finally
            {
                Marshal.FreeHGlobal(buffer);
            }
        }

        // One overlapped ReadFile or WriteFile, waited for until it completes.
        private int Transfer(bool write, IntPtr buffer, int length)
        {
            if (file == IntPtr.Zero) throw new DvcException("DVC channel is not open");
            IntPtr evt = CreateEvent(IntPtr.Zero, true, false, null);
            if (evt == IntPtr.Zero)
                throw new DvcException(string.Format(CultureInfo.InvariantCulture,
                    "CreateEvent failed: Win32 error {0}", Marshal.GetLastWin32Error()));
            IntPtr overlapped = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(NativeOverlapped)));
            try
            {
                NativeOverlapped init = new NativeOverlapped();
                init.EventHandle = evt;
                Marshal.StructureToPtr(init, overlapped, false);

                bool done = write
                    ? WriteFile(file, buffer, length, IntPtr.Zero, overlapped)
                    : ReadFile(file, buffer, length, IntPtr.Zero, overlapped);
                if (!done)
                {
                    int error = Marshal.GetLastWin32Error();
                    if (error != ErrorIoPending) throw Failure(write, error);
                }
                int transferred;
                if (!GetOverlappedResult(file, overlapped, out transferred, true))
                    throw Failure(write, Marshal.GetLastWin32Error());
                return transferred;
            }
            finally
            {
                Marshal.FreeHGlobal(overlapped);
                CloseHandle(evt);
            }
        }

        private static DvcException Failure(bool write, int error)
        {
            if (!write && error == ErrorBrokenPipe)
                return new DvcException("DVC channel closed (ERROR_BROKEN_PIPE)");
            return new DvcException(string.Format(CultureInfo.InvariantCulture,
                "{0} failed: Win32 error {1}", write ? "WriteFile" : "ReadFile", error));
        }

        // Closes the file handle, then the channel handle, each only if open.
        public void Close()
        {
            if (file != IntPtr.Zero)
            {
                CloseHandle(file);
                file = IntPtr.Zero;
            }
            if (channel != IntPtr.Zero)
            {
                WTSVirtualChannelClose(channel);
                channel = IntPtr.Zero;
            }
            if (readBuffer != IntPtr.Zero)
            {
                Marshal.FreeHGlobal(readBuffer);
                readBuffer = IntPtr.Zero;
            }
        }

        public void Dispose()
        {
            Close();
        }
    }
}
'@
}

# Runs a call into the channel type and rethrows its failure with the type's own message (PowerShell
# would otherwise wrap it as 'Exception calling "..." with "N" argument(s)').
function Invoke-DvcCall {
    param([scriptblock]$Call)
    try {
        & $Call
    } catch {
        $e = $_.Exception
        while ($e -is [System.Management.Automation.MethodInvocationException] -and $null -ne $e.InnerException) {
            $e = $e.InnerException
        }
        throw $e.Message
    }
}

function Open-DvcChannel {
    param([ValidateSet(0, 2, 4, 6)][int]$Priority = 0)
    $channel = Invoke-DvcCall { [Glasshand.Agent.DvcChannel]::Open($script:DvcChannelName, $Priority, $script:MaxMessageSize) }
    $script:DvcChannel = $channel
    return $channel
}

function Close-DvcChannel {
    if ($null -ne $script:DvcChannel) {
        $channel = $script:DvcChannel
        $script:DvcChannel = $null
        Invoke-DvcCall { $channel.Close() }
    }
}

# Blocks until one message arrives; returns the parsed object, nothing for an empty read, or throws.
function Read-DvcMessage {
    param($Handle)
    $text = Invoke-DvcCall { $Handle.ReadMessage() }
    if ($null -eq $text) {
        return
    }
    try {
        $message = ConvertFrom-Json -InputObject $text
    } catch {
        # The parser's message quotes the text; report only its size.
        throw "Message is not valid JSON ($([System.Text.Encoding]::UTF8.GetByteCount($text)) bytes)"
    }
    return $message
}

# Writes one message (a table, written as compact JSON) or throws. The depth limit lies above the deepest
# snapshot tree ($script:MaxSnapshotDepth levels, two JSON levels each), so no tree is cut by the writer.
function Write-DvcMessage {
    param($Handle, $Message, [int]$Depth = 128)
    $json = [Glasshand.Agent.CompactJson]::Write($Message, $Depth)
    Invoke-DvcCall { $Handle.WriteMessage($json) }
}

function Send-DvcHandshake {
    param($Handle, [string]$Version, [string[]]$Capabilities)
    $message = [ordered]@{
        type         = 'handshake'
        version      = $Version
        agent_pid    = $PID
        capabilities = [string[]]$Capabilities
    }
    Write-DvcMessage -Handle $Handle -Message $message
}

function Send-DvcResponse {
    param($Handle, [string]$Id, [bool]$Success, $Data = $null, $ErrorInfo = $null)
    $message = [ordered]@{
        type    = 'response'
        id      = $Id
        success = $Success
    }
    if ($null -ne $Data) {
        $message['data'] = $Data
    }
    if (-not $Success) {
        $message['error'] = $ErrorInfo
    }
    Write-DvcMessage -Handle $Handle -Message $message
}

function Send-DvcPoll {
    param($Handle)
    Write-DvcMessage -Handle $Handle -Message ([ordered]@{ type = 'poll' })
}
