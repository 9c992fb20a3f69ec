# Element search by selector.
#
#   @N or @eN        element number N of the last snapshot
#   #text            first element whose AutomationId is text
#   .text            first element whose ClassName is text
#   ~pattern         first element whose Name matches the wildcard pattern (* and ?, any letter case)
#   role:Type[name]  first element of control type Type whose Name is name
#   anything else    first element whose Name is the whole selector
#
# The prefixes ignore letter case; the comparisons of AutomationId, ClassName, Name and the role form are
# exact.

# Finds the first element matching a condition: one search below the desktop root, then, when that finds
# nothing, one search inside every top-level window (some pop-ups are reachable only that way).
function Find-ElementAcrossAllWindows {
    param([System.Windows.Automation.Condition]$Condition)
    $descendants = [System.Windows.Automation.TreeScope]::Descendants
    $found = [System.Windows.Automation.AutomationElement]::RootElement.FindFirst($descendants, $Condition)
    if ($null -ne $found) {
        return $found
    }
    foreach ($handle in [Glasshand.Agent.WindowEnum]::GetAllWindows()) {
        try {
            $window = [System.Windows.Automation.AutomationElement]::FromHandle($handle)
            $found = $window.FindFirst($descendants, $Condition)
            if ($null -ne $found) {
                return $found
            }
        } catch {
            # A window that cannot be accessed (or closed meanwhile) is skipped.
        }
    }
    return $null
}

# The first element among all of $Root's descendants whose Name matches the wildcard pattern.
function Find-FirstNameLike {
    param([System.Windows.Automation.AutomationElement]$Root, [string]$Pattern)
    $all = $Root.FindAll([System.Windows.Automation.TreeScope]::Descendants, [System.Windows.Automation.Condition]::TrueCondition)
    foreach ($element in $all) {
        try {
            if ($element.Current.Name -like $Pattern) {
                return $element
            }
        } catch {
            # Gone since the search: not a match.
        }
    }
    return $null
}

# Like Find-ElementAcrossAllWindows, matching the Name against a wildcard pattern.
function Find-ElementByPatternAcrossAllWindows {
    param([string]$Pattern)
    $found = Find-FirstNameLike -Root ([System.Windows.Automation.AutomationElement]::RootElement) -Pattern $Pattern
    if ($null -ne $found) {
        return $found
    }
    foreach ($handle in [Glasshand.Agent.WindowEnum]::GetAllWindows()) {
        try {
            $window = [System.Windows.Automation.AutomationElement]::FromHandle($handle)
            $found = Find-FirstNameLike -Root $window -Pattern $Pattern
            if ($null -ne $found) {
                return $found
            }
        } catch {
            # A window that cannot be accessed (or closed meanwhile) is skipped.
        }
    }
    return $null
}

# The first window whose Name matches the wildcard pattern: among the desktop's top-level windows first,
# then among all windows below the desktop.
function Find-WindowByPattern {
    param([string]$Pattern)
    $root = [System.Windows.Automation.AutomationElement]::RootElement
    $isWindow = [System.Windows.Automation.PropertyCondition]::new(
        [System.Windows.Automation.AutomationElement]::ControlTypeProperty,
        [System.Windows.Automation.ControlType]::Window)
    foreach ($scope in @([System.Windows.Automation.TreeScope]::Children, [System.Windows.Automation.TreeScope]::Descendants)) {
        foreach ($window in $root.FindAll($scope, $isWindow)) {
            try {
                if ($window.Current.Name -like $Pattern) {
                    return $window
                }
            } catch {
                # Closed since the search: not a match.
            }
        }
    }
    return $null
}

# The element of reference N in the last snapshot; throws when there is no snapshot, no such number, or
# the element is gone.
function Resolve-ElementRef {
    param([string]$Selector, [string]$Digits)
    if ($null -eq $script:SnapshotId -or $script:RefMap.Count -eq 0) {
        throw "No snapshot taken. Run 'automate snapshot' first before using @ref selectors."
    }
    $number = 0
    if (-not [int]::TryParse($Digits, [ref]$number) -or -not $script:RefMap.ContainsKey($number)) {
        throw ("Invalid ref: {0} not found in snapshot (snapshot has {1} elements, snapshot_id={2})" -f
            $Selector, $script:RefMap.Count, $script:SnapshotId)
    }
    $element = $script:RefMap[$number]
    $alive = $true
    try {
        $null = $element.Current.ProcessId
    } catch {
        $alive = $false
    }
    if (-not $alive) {
        throw "Stale ref: $Selector - element no longer exists (UI has changed). Take a new snapshot."
    }
    return $element
}

# Resolves a selector to one element; returns nothing when a search finds none, throws on a bad selector.
function Find-Element {
    param([string]$Selector)
    if ([string]::IsNullOrEmpty($Selector)) {
        throw 'Selector cannot be empty'
    }
    if ($Selector -match '^@e?(\d+)$') {
        return Resolve-ElementRef -Selector $Selector -Digits $Matches[1]
    }
    if ($Selector.StartsWith('#')) {
        $condition = [System.Windows.Automation.PropertyCondition]::new(
            [System.Windows.Automation.AutomationElement]::AutomationIdProperty, $Selector.Substring(1))
        return Find-ElementAcrossAllWindows -Condition $condition
    }
    if ($Selector.StartsWith('.')) {
        $condition = [System.Windows.Automation.PropertyCondition]::new(
            [System.Windows.Automation.AutomationElement]::ClassNameProperty, $Selector.Substring(1))
        return Find-ElementAcrossAllWindows -Condition $condition
    }
    if ($Selector.StartsWith('~')) {
        return Find-ElementByPatternAcrossAllWindows -Pattern $Selector.Substring(1)
    }
    if ($Selector -match '^role:([^\[]+)\[(.*)\]$') {
        $typeName = $Matches[1]
        $name = $Matches[2]
        $field = [System.Windows.Automation.ControlType].GetField($typeName,
            [System.Reflection.BindingFlags]'Public, Static')
        if ($null -eq $field -or $field.FieldType -ne [System.Windows.Automation.ControlType]) {
            throw "Unknown control type: $typeName"
        }
        $typeCondition = [System.Windows.Automation.PropertyCondition]::new(
            [System.Windows.Automation.AutomationElement]::ControlTypeProperty, $field.GetValue($null))
        $nameCondition = [System.Windows.Automation.PropertyCondition]::new(
            [System.Windows.Automation.AutomationElement]::NameProperty, $name)
        $condition = [System.Windows.Automation.AndCondition]::new(
            [System.Windows.Automation.Condition[]]@($typeCondition, $nameCondition))
        return Find-ElementAcrossAllWindows -Condition $condition
    }
    $condition = [System.Windows.Automation.PropertyCondition]::new(
        [System.Windows.Automation.AutomationElement]::NameProperty, $Selector)
    return Find-ElementAcrossAllWindows -Condition $condition
}
