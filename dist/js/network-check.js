// Network check module: decides with short limits whether the Mirevane service
// is reachable and switches the sign-in page's containers (checking state,
// sign-in form, maintenance notice) to match. When the status request fails
// the way a network or CORS failure does, an image probe decides instead.
//
// It declares its own page-global API_BASE_URL, so it cannot share a page with
// js/api.js.

const API_BASE_URL = '__MIREVANE_SERVICE_ORIGIN__';
const CHECK_API_URL = '__MIREVANE_SERVICE_ORIGIN__/admin/api_check.php';

async function checkRemoteSystem() {
    const REQUEST_TIMEOUT_MS = 3000;
    const NETWORK_ERROR_MARKERS = ['Failed to fetch', 'NetworkError', 'CORS', 'Network request failed'];

    function isNetworkTypeError(error) {
        const message = (error && error.message) || '';
        if (!message) {
            return false;
        }
        return NETWORK_ERROR_MARKERS.some(function (marker) {
            return message.includes(marker);
        }) || error.name === 'TypeError';
    }

    console.log('开始检测系统状态:', CHECK_API_URL);
    const startTime = Date.now();
    const elapsed = function () {
        return Date.now() - startTime;
    };

    const controller = new AbortController();
    const abortTimer = setTimeout(function () {
        console.log('检测超时，中止请求');
        controller.abort();
    }, REQUEST_TIMEOUT_MS);

    let response;
    try {
        response = await fetch(CHECK_API_URL, {
            method: 'GET',
            signal: controller.signal,
            cache: 'no-cache',
            credentials: 'omit',
            headers: { 'Accept': 'application/json' }
        });
    } catch (error) {
        clearTimeout(abortTimer);

        if (error && error.name === 'AbortError') {
            console.log(`✗ 系统检测超时（${elapsed()}ms），系统可能不可访问`);
            return false;
        }

        console.log(`✗ 系统检测失败（${elapsed()}ms）`);
        console.log('错误类型:', error && error.name);
        console.log('错误消息:', error && error.message);

        if (isNetworkTypeError(error)) {
            // A blocked or failed fetch does not prove the service is down;
            // an image load is not subject to CORS and gets a second opinion.
            console.log('检测到网络相关错误，尝试备用检测方法...');
            const reachable = await checkWithImageFallback();
            if (reachable) {
                console.log('✓ 备用检测成功，系统可访问');
                return true;
            }
            console.log('✗ 备用检测也失败，系统不可访问');
            return false;
        }

        return false;
    }
    clearTimeout(abortTimer);

    console.log(`API 响应状态: ${response.status} ${response.statusText} (${elapsed()}ms)`);

    if (!response.ok) {
        console.log(`✗ API 响应异常（${elapsed()}ms），状态码: ${response.status}`);
        try {
            const errorText = await response.text();
            console.log('错误响应内容:', errorText.substring(0, 200));
        } catch (readError) {
            console.log('无法读取错误响应内容');
        }
        return false;
    }

    let text = null;
    let data;
    try {
        text = await response.text();
        console.log('API 响应文本:', text.substring(0, 200));
        data = JSON.parse(text);
        console.log('API 响应数据:', data);
    } catch (error) {
        console.error('✗ JSON 解析失败:', error);
        console.error('响应文本:', text !== null ? text.substring(0, 500) : '无响应文本');
        return false;
    }

    if (data !== null && data.ok === true) {
        console.log(`✓ 系统检测成功（${elapsed()}ms），系统在线`);
        return true;
    }
    console.log(`✗ 系统检测失败（${elapsed()}ms），响应数据:`, data);
    return false;
}

function checkWithImageFallback() {
    const IMAGE_TIMEOUT_MS = 2500;

    return new Promise(function (resolve) {
        console.log('使用备用方法检测（Image）...');
        const startTime = Date.now();
        const elapsed = function () {
            return Date.now() - startTime;
        };

        const image = new Image();
        let settled = false;

        const timeout = setTimeout(function () {
            image.onload = null;
            image.onerror = null;
            if (settled) return;
            settled = true;
            console.log(`✗ Image 检测超时（${elapsed()}ms）`);
            resolve(false);
        }, IMAGE_TIMEOUT_MS);

        image.onload = function () {
            clearTimeout(timeout);
            if (settled) return;
            settled = true;
            console.log(`✓ Image 检测成功（onload，${elapsed()}ms）`);
            resolve(true);
        };

        // Any error event means something answered: a server that is down
        // entirely lets the probe run into its time-out instead.
        image.onerror = function () {
            clearTimeout(timeout);
            if (settled) return;
            settled = true;
            console.log(`✓ Image 检测成功（onerror，但服务器有响应，${elapsed()}ms）`);
            resolve(true);
        };

        // The time stamp keeps any cached copy from answering.
        image.src = API_BASE_URL + '/favicon.ico?t=' + Date.now();
    });
}

async function showNetworkCheckResult() {
    const CHECK_CAP_MS = 4000;

    console.log('开始显示网络检测结果...');

    const checkingContainer = document.getElementById('checkingContainer');
    const maintenanceContainer = document.getElementById('maintenanceContainer');
    const loginContainer = document.getElementById('loginContainer');

    if (!checkingContainer || !maintenanceContainer || !loginContainer) {
        console.error('找不到必要的 DOM 元素:', {
            checkingContainer: Boolean(checkingContainer),
            maintenanceContainer: Boolean(maintenanceContainer),
            loginContainer: Boolean(loginContainer)
        });
        return;
    }

    console.log('开始检测远程系统...');

    try {
        let capTimer = null;
        const cap = new Promise(function (resolve) {
            capTimer = setTimeout(function () {
                console.warn('检测超时（4秒），认为系统不可访问');
                resolve(false);
            }, CHECK_CAP_MS);
        });

        let result;
        try {
            result = await Promise.race([checkRemoteSystem(), cap]);
        } finally {
            clearTimeout(capTimer);
        }

        console.log('检测完成，结果:', result);
        checkingContainer.style.display = 'none';

        if (result) {
            console.log('✓ 远程系统可访问，显示登录表单');
            maintenanceContainer.style.display = 'none';
            loginContainer.style.display = 'block';
        } else {
            console.log('✗ 远程系统不可访问，显示维护提示');
            maintenanceContainer.style.display = 'block';
            loginContainer.style.display = 'none';
        }

        console.log('✓ UI 更新完成');
    } catch (error) {
        console.error('✗ 网络检测出错:', error);
        checkingContainer.style.display = 'none';
        maintenanceContainer.style.display = 'block';
        loginContainer.style.display = 'none';
        console.log('✓ 出错后显示维护提示');
    }
}

function initNetworkCheck() {
    const FORCED_OUTCOME_MS = 5000;

    function setDisplay(id, value) {
        const element = document.getElementById(id);
        if (element) {
            element.style.display = value;
        }
    }

    console.log('初始化网络检测...');

    // Only matters when a check hangs outside the capped race.
    const forcedTimeout = setTimeout(function () {
        console.warn('⚠ 检测超时（5秒），强制显示维护提示');
        const checkingContainer = document.getElementById('checkingContainer');
        if (checkingContainer && checkingContainer.style.display !== 'none') {
            setDisplay('checkingContainer', 'none');
            setDisplay('maintenanceContainer', 'block');
            setDisplay('loginContainer', 'none');
            console.log('✓ 已强制显示维护提示');
        }
    }, FORCED_OUTCOME_MS);

    showNetworkCheckResult().then(function () {
        clearTimeout(forcedTimeout);
        console.log('✓ 检测完成，已清除强制超时');
    }, function (error) {
        clearTimeout(forcedTimeout);
        console.error('✗ 检测出错，已清除强制超时:', error);
    });

    const retryButton = document.getElementById('retryCheckButton');
    if (retryButton) {
        retryButton.addEventListener('click', function () {
            console.log('点击重新检测按钮');
            setDisplay('checkingContainer', 'block');
            setDisplay('maintenanceContainer', 'none');
            setDisplay('loginContainer', 'none');
            showNetworkCheckResult();
        });
    } else {
        console.warn('未找到重试按钮');
    }
}

(function () {
    const SAFEGUARD_MS = 1000;

    function setDisplay(id, value) {
        const element = document.getElementById(id);
        if (element) {
            element.style.display = value;
        }
    }

    function isCheckingShown() {
        const checkingContainer = document.getElementById('checkingContainer');
        return Boolean(checkingContainer) && checkingContainer.style.display !== 'none';
    }

    function startCheck() {
        try {
            initNetworkCheck();
        } catch (error) {
            console.error('初始化检测失败:', error);
            setDisplay('checkingContainer', 'none');
            setDisplay('maintenanceContainer', 'block');
            setDisplay('loginContainer', 'none');
        }
    }

    if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', startCheck);
    } else {
        startCheck();
    }

    // Safeguard in case the first start never ran. It cannot tell a check that
    // never started from one still under way, so it may start a second check.
    setTimeout(function () {
        if (isCheckingShown()) {
            console.warn('检测可能未执行，强制启动');
            startCheck();
        }
    }, SAFEGUARD_MS);
})();
