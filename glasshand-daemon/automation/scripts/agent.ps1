#Requires -Version 5.1
# glasshand automation agent.
#
# Runs inside the user's remote desktop session, started from the redirected drive by the daemon. It
# opens the dynamic virtual channel "Glasshand::Automation", announces itself with a handshake and then
# answers the daemon's requests one at a time with Windows UI Automation. It ends when the channel goes
# away. Its log is %TEMP%\glasshand-automation.log.

param(
    [string]$BasePath = '\\TSCLIENT\agent-automation'
)

$ErrorActionPreference = 'Stop'

$script:RefMap = @{}
$script:SnapshotId = $null
$script:Version = '1.1.0'
$script:LocalLogPath = Join-Path $env:TEMP 'glasshand-automation.log'
$script:DvcHandle = $null
$script:Capabilities = @(
    'snapshot', 'click', 'select', 'toggle', 'expand', 'collapse', 'context_menu', 'focus',
    'get', 'fill', 'clear', 'scroll', 'window', 'run', 'wait_for', 'status'
)

# Appends "[time] [LEVEL] message" to the log file; a failure to write is ignored.
function Write-AgentLog {
    param(
        [string]$Message,
        [ValidateSet('INFO', 'WARN', 'ERROR')][string]$Level = 'INFO'
    )
    $line = '[{0}] [{1}] {2}' -f (Get-Date -Format 'yyyy-MM-dd HH:mm:ss.fff'), $Level, $Message
    try {
        [System.IO.File]::AppendAllText($script:LocalLogPath, $line + [Environment]::NewLine)
    } catch {
        # Logging never stops the agent.
    }
}

# The value of one request parameter, or $Default when it is absent or null.
function Get-ParamValue {
    param($Params, [string]$Name, $Default = $null)
    if ($null -eq $Params) {
        return $Default
    }
    $property = $Params.PSObject.Properties[$Name]
    if ($null -eq $property -or $null -eq $property.Value) {
        return $Default
    }
    return $property.Value
}

try {
    $Host.UI.RawUI.WindowTitle = 'glasshand automation'
} catch {
    # A host without a console window has no title.
}

Add-Type -AssemblyName UIAutomationClient
Add-Type -AssemblyName UIAutomationTypes
Add-Type -AssemblyName System.Windows.Forms

$libDir = Join-Path $PSScriptRoot 'lib'
. (Join-Path $libDir 'types.ps1')
. (Join-Path $libDir 'snapshot.ps1')
. (Join-Path $libDir 'selectors.ps1')
. (Join-Path $libDir 'actions.ps1')
. (Join-Path $libDir 'dvc.ps1')

# Runs one command of the daemon with its params and returns the command's data.
function Invoke-AgentCommand {
    param([string]$Command, $Params)
    switch -Exact -CaseSensitive ($Command) {
        'snapshot' { return Invoke-Snapshot $Params }
        'click' { return Invoke-Click $Params }
        'select' { return Invoke-Select $Params }
        'toggle' { return Invoke-Toggle $Params }
        'expand' { return Invoke-Expand $Params }
        'collapse' { return Invoke-Collapse $Params }
        'context_menu' { return Invoke-ContextMenu $Params }
        'focus' { return Invoke-Focus $Params }
        'get' { return Invoke-Get $Params }
        'fill' { return Invoke-Fill $Params }
        'clear' { return Invoke-Clear $Params }
        'scroll' { return Invoke-Scroll $Params }
        'window' { return Invoke-Window $Params }
        'run' { return Invoke-Run $Params }
        'wait_for' { return Invoke-WaitFor $Params }
        'status' { return Get-AgentStatus }
        default { throw "Unknown command: $Command" }
    }
}

# Serves one request: runs its command and sends the response.
function Invoke-Request {
    param($Handle, $Request)
    $id = [string](Get-ParamValue $Request 'id' '')
    $command = [string](Get-ParamValue $Request 'command' '')
    Write-AgentLog "Processing DVC request: id=$id, command=$command"
    $success = $true
    $data = $null
    $errorInfo = $null
    try {
        # A command's stray output would come back as extra values: its data is the last one.
        $output = @(Invoke-AgentCommand -Command $command -Params (Get-ParamValue $Request 'params' $null))
        if ($output.Count -gt 1) {
            Write-AgentLog "Command $command produced $($output.Count) values; answering with the last" 'WARN'
        }
        if ($output.Count -gt 0) {
            $data = $output[$output.Count - 1]
        }
        Write-AgentLog "Command succeeded: $command"
    } catch {
        $message = Get-ErrorText $_
        Write-AgentLog "Command failed: $message" 'ERROR'
        $success = $false
        $errorInfo = [ordered]@{ code = 'command_failed'; message = $message }
    }
    try {
        Send-DvcResponse -Handle $Handle -Id $id -Success $success -Data $data -ErrorInfo $errorInfo
    } catch {
        Write-AgentLog "Failed to send response: $($_.Exception.Message)" 'ERROR'
        throw
    }
    Write-AgentLog "Response sent for request $id"
}

function Start-Agent {
    Write-AgentLog 'Agent starting with DVC transport'
    Write-AgentLog "Local log path: $script:LocalLogPath"
    Write-AgentLog "BasePath (for reference): $BasePath"

    Write-AgentLog 'Opening DVC channel...'
    try {
        $script:DvcHandle = Open-DvcChannel
        $script:ExitState['Channel'] = $script:DvcHandle
    } catch {
        Write-AgentLog "Failed to open DVC channel: $($_.Exception.Message)" 'ERROR'
        throw
    }
    Write-AgentLog 'DVC channel opened successfully'

    try {
        Send-DvcHandshake -Handle $script:DvcHandle -Version $script:Version -Capabilities $script:Capabilities
    } catch {
        Write-AgentLog "Failed to send handshake: $($_.Exception.Message)" 'ERROR'
        throw
    }
    Write-AgentLog "DVC handshake sent: version=$script:Version"

    Write-AgentLog 'Entering main DVC loop'
    $iteration = 0
    while ($true) {
        $iteration++
        if ($iteration % 1000 -eq 0) {
            Write-AgentLog "Loop #$iteration - still running via DVC..."
        }
        try {
            $message = Read-DvcMessage -Handle $script:DvcHandle
            if ($null -eq $message) {
                continue
            }
            $type = Get-ParamValue $message 'type' $null
            if ($type -cne 'request') {
                Write-AgentLog "Ignoring non-request message: type=$type" 'WARN'
                continue
            }
            Invoke-Request -Handle $script:DvcHandle -Request $message
        } catch {
            $text = $_.Exception.Message
            Write-AgentLog "DVC error: $text" 'ERROR'
            if ($text -match 'Win32 error|channel') {
                Write-AgentLog 'DVC channel error, exiting agent' 'WARN'
                break
            }
            Start-Sleep -Milliseconds 100
        }
    }
}

function Stop-Agent {
    Write-AgentLog 'Stopping agent...'
    if ($null -ne $script:DvcHandle) {
        try {
            Close-DvcChannel
            Write-AgentLog 'DVC channel closed'
        } catch {
            Write-AgentLog "Error closing DVC channel: $($_.Exception.Message)" 'WARN'
        }
        $script:DvcHandle = $null
        $script:ExitState['Channel'] = $null
    }
}

# The engine's exit runs in a scope of its own, which reaches the channel through this table.
$script:ExitState = @{ Channel = $null }
$null = Register-EngineEvent -SourceIdentifier PowerShell.Exiting -MessageData $script:ExitState -Action {
    $channel = $Event.MessageData['Channel']
    if ($null -ne $channel) {
        $channel.Close()
    }
}

$maxAttempts = 3
for ($attempt = 1; $attempt -le $maxAttempts; $attempt++) {
    Write-AgentLog "=== Agent process starting (PID: $PID, attempt: $attempt) ==="
    try {
        Start-Agent
        Write-AgentLog 'Agent exiting normally'
        Stop-Agent
        exit 0
    } catch {
        Write-AgentLog "FATAL ERROR (attempt $attempt/$maxAttempts): $($_.Exception.Message)" 'ERROR'
        Write-AgentLog "$($_.ScriptStackTrace)" 'ERROR'
        Stop-Agent
        if ($attempt -lt $maxAttempts) {
            Write-AgentLog 'Waiting before retry...'
            Start-Sleep -Seconds 2
        }
    }
}
Write-AgentLog 'Max retries exceeded, agent exiting'
exit 1
