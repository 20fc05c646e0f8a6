"""What the end-to-end scenarios expect, POSIX and Windows alike: the texts
the program writes, the requests and device commands it makes, and the
shared pieces of a scenario's set-up."""
import contextlib
import os
import subprocess

# The build folder picks the port (CMakeLists.txt); CTest passes it on.
HOST = os.environ["VTR_TEST_DIST_HOST"]
# The version the program is built with, read where the build reads it, so
# that a version the program sends wrongly fails the tests.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "VERSION"),
          encoding="ascii") as f:
    VERSION = f.readline().strip()
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "device_id.txt"),
          encoding="ascii") as f:
    DEVICE = f.readline().strip()
USER_AGENT = "VTR/1.0"
VERCHECK = "/vtr/fw/vercheck.php"
VERCHECK_REQUEST = VERCHECK + "?dev=" + DEVICE + "&ver=" + VERSION

SEPARATOR = "=" * 68
BANNER = "\n".join([
    SEPARATOR,
    "Vantorel (VTR) 中兴微4G模块调试工具(Vantorel)",
    "中兴 ZTE F30B Pro 切换卡槽",
    "请使用 Win10 或 Win11 电脑运行本程序",
    "开发与维护 Vantorel 工作室",
    "更多信息 http://%s/vtr/" % HOST,
    SEPARATOR,
]) + "\n"
CHECKING_FILES = "正在检查文件......\n"
WAITING = "正在等待另一个窗口完成文件检查......\n"
# The console window's title.
WINDOW_TITLE = "Vantorel 中兴 ZTE F30B Pro 切换卡槽"
FILES_OK = "正在检查文件......\n文件检查完成\n"
CHECKING = "正在检测 ADB 连接状态......\n"
CONNECTED = CHECKING + "[成功]ADB已连接设备\n"
NOT_CONNECTED = CHECKING + "[错误]ADB未检测到设备\n请确认设备已通过USB连接电脑并开机\n"


def several_devices(*serials):
    """The refusal of a listing with more than one device in the way."""
    return CHECKING + "[错误]检测到多台ADB设备，请只连接一台设备\n已连接的设备：%s\n" % "、".join(serials)


def not_usb(*serials):
    """The no-device message of a listing that holds only emulators and
    network devices, which are never switched, naming them."""
    return NOT_CONNECTED + "列出的模拟器或网络设备不会被切换：%s\n" % "、".join(serials)


RETRY = "按任意键重新检测\n"
MENU = ("\n请输入要继续的操作:\n1. 切至外置SIM卡\n2. 切至内置eSIM\n3. 退出程序\n"
        "\n请输入选择 (1 或 2 或 3): ")
SECOND_PROMPT = "\n请输入有效选择 (1 或 2 或 3): "
EXTERNAL_HEADING = "\n中兴 ZTE F30B Pro 切换卡槽至外置SIM卡\n"
ESIM_HEADING = "\n中兴 ZTE F30B Pro 切换卡槽至内置eSIM\n"
DONE = "\n已完成，设备自动重启\n"
NOT_SWITCHED = "\n[错误]设备未响应，卡槽未切换\n"
EXIT_PROMPT = "\n按任意键退出\n"
# The line under a failed download's numbered message.
NO_ANSWER = "原因：连不上服务器或服务器拒绝了请求，上方网址有无需联网的完整包\n"
PAST_BOUND = "原因：下载的文件超过了限定的大小\n"
TOO_SLOW = "原因：服务器停止了发送或发送得太慢\n"
HELD = "原因：文件被其他程序（如安全软件）占用，请稍后重新运行\n"
NOT_WHOLE = "原因：下载到的文件不是完整的程序或库文件\n"
NOT_PINNED = "原因：下载到的文件与发布者指定的不一致\n"
NOT_WRITABLE = "原因：无法写入 bin 文件夹\n"
FILE_GONE = "原因：连不上服务器或服务器拒绝了请求，这个文件缺失或已被改动（可能被安全软件隔离）\n"
CUT_SHORT = "原因：下载中途断开，收到的文件不完整，请重新运行\n"
NO_POWERSHELL = "原因：无法启动 Windows PowerShell，它可能已被删除或被禁止运行\n"
DISK_FULL = "原因：磁盘已满，请腾出空间后重新运行\n"
# A folder that cannot work, and what to do about it.
BIN_IS_A_FILE = "检查文件夹失败5\n当前文件夹里有一个名为 bin 的文件，请把它移走或改名后重新运行\n"
TOO_DEEP = "检查文件夹失败8\n当前文件夹的路径太长，请把程序放到路径较短的文件夹（例如 D 盘上新建的文件夹）后重新运行\n"
NETWORK_SHARE = "检查文件夹失败7\n本程序不能在网络共享文件夹中运行，请把程序复制到本地磁盘上的文件夹后重新运行\n"
NO_LOCK = ("检查文件夹失败6\n无法建立锁文件 vtr.lock，请删除名为 vtr.lock 的文件夹，"
           "或把程序放到本地磁盘上可以写入的文件夹后重新运行\n")
UNWRITABLE = "检查文件夹失败6\n无法写入当前文件夹，请把程序放到本地磁盘上可以写入的文件夹后重新运行\n"

LISTING_READY = "List of devices attached\n0123456789ABCDEF\tdevice\n\n"
LISTING_NONE = "List of devices attached\n\n"


def switch_calls(slot):
    """The argument lists the device tool gets for one switch, in order."""
    commands = ["mount -o remount,rw /"]
    commands += ["echo %d > %s" % (slot, f) for f in (
        "/etc/sim_esim", "/etc_rw/sim_esim", "/etc_rw/cust_sim_esim",
        "/sys/tw_info/default_sim_mode", "/sys/tw_info/sim_esim")]
    commands += ["vantorel ATCMD AT+ZCARDSWITCH=%d && exit" % slot,
                 "vantorel ATCMD AT+CFUN=0 && exit", "reboot"]
    return [["shell", c] for c in commands]



@contextlib.contextmanager
def unwritable(case, *folders):
    """Makes the folders ones that nothing can write, root included (the
    immutable flag), while the block runs; skips the test where the flag
    cannot be set (no root, a file system without it)."""
    done = []
    try:
        for folder in folders:
            flag = subprocess.run(["chattr", "+i", folder], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            if flag.returncode != 0:
                case.skipTest("chattr +i is refused here")
            done.append(folder)
        yield
    finally:
        for folder in done:
            subprocess.run(["chattr", "-i", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def small_volume(case, top, mib):
    """A new folder in `top` that is a volume of `mib` MiB of its own (a
    tmpfs, which takes root), unmounted when the test ends; skips the test
    where none can be mounted."""
    import tempfile
    folder = tempfile.mkdtemp(prefix="vtr small volume ", dir=top)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % mib, "tmpfs", folder],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if mounted.returncode != 0:
        case.skipTest("no tmpfs can be mounted here (it needs root)")
    case.addCleanup(subprocess.run, ["umount", "--lazy", folder],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return folder
