-- The server's side of the identity key: a device claims a key of its account, and a
-- device replaces the account's key. Both act only for the caller.

-- Binds the key to the caller's device; a key of an account without an active key is
-- made active again.
create or replace function public.claim_identity_key(p_key_id uuid, p_device_id text)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := auth.uid();
begin
    if v_caller is null then
        raise exception 'claim_identity_key: not signed in' using errcode = 'insufficient_privilege';
    end if;
    if not exists (select 1 from public.account_devices d
                   where d.device_id = p_device_id and d.user_id = v_caller and d.revoked_at is null) then
        raise exception 'claim_identity_key: velm_code=unknown_device' using errcode = 'P0001';
    end if;
    if not exists (select 1 from public.user_public_keys k where k.key_id = p_key_id and k.user_id = v_caller) then
        raise exception 'claim_identity_key: velm_code=unknown_key' using errcode = 'P0001';
    end if;
    -- Serialise with a concurrent reset of the same account.
    perform pg_advisory_xact_lock(hashtext('identity:' || v_caller::text));
    if not exists (select 1 from public.user_public_keys k where k.user_id = v_caller and k.is_active) then
        update public.user_public_keys set is_active = true where key_id = p_key_id;
    end if;
    update public.account_devices set identity_key_id = p_key_id
     where device_id = p_device_id and user_id = v_caller;
end;
$$;

-- Makes a new public key the account's only active key and, when asked, revokes the
-- account's other devices. Refusals carry a velm_code the client maps.
create or replace function public.reset_identity_key(p_public_key text, p_device_id text,
                                                     p_revoke_others boolean default true)
returns text
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller    uuid := auth.uid();
    v_linked_at timestamptz;
    v_signed_in timestamptz;
    v_others    integer;
    v_version   integer;
    v_key_id    uuid := gen_random_uuid();
begin
    if v_caller is null then
        raise exception 'reset_identity_key: not signed in' using errcode = 'insufficient_privilege';
    end if;
    if p_public_key is null or length(p_public_key) = 0 then
        raise exception 'reset_identity_key: a public key is required' using errcode = '22023';
    end if;
    perform pg_advisory_xact_lock(hashtext('identity:' || v_caller::text));

    select d.linked_at into v_linked_at from public.account_devices d
     where d.device_id = p_device_id and d.user_id = v_caller and d.revoked_at is null;
    if not found then
        raise exception 'reset_identity_key: velm_code=unknown_device' using errcode = 'P0001';
    end if;

    select u.last_sign_in_at into v_signed_in from auth.users u where u.id = v_caller;
    if v_signed_in is null or v_signed_in < now() - interval '5 minutes' then
        raise exception 'reset_identity_key: velm_code=recent_reauth_required' using errcode = 'P0001';
    end if;

    select count(*) into v_others from public.account_devices d
     where d.user_id = v_caller and d.device_id <> p_device_id and d.revoked_at is null;
    if v_others > 0 and not coalesce(p_revoke_others, false) then
        raise exception 'reset_identity_key: velm_code=other_devices_linked' using errcode = 'P0001';
    end if;
    -- A device that has only just joined may not push out the devices that were there.
    if v_others > 0 and v_linked_at > now() - interval '24 hours' then
        raise exception 'reset_identity_key: velm_code=bootstrap_too_young' using errcode = 'P0001';
    end if;

    select coalesce(max(k.key_version), 0) into v_version from public.user_public_keys k where k.user_id = v_caller;
    update public.user_public_keys set is_active = false where user_id = v_caller and is_active;
    insert into public.user_public_keys (key_id, user_id, public_key, key_version, algorithm, is_active, key_type)
    values (v_key_id, v_caller, p_public_key, v_version + 1, 'ECDH_P256', true, 'master');

    update public.account_devices set identity_key_id = v_key_id
     where device_id = p_device_id and user_id = v_caller;
    if coalesce(p_revoke_others, false) then
        update public.account_devices set revoked_at = now()
         where user_id = v_caller and device_id <> p_device_id and revoked_at is null;
    end if;
    return v_key_id::text;
end;
$$;

revoke all on function public.claim_identity_key(uuid, text) from public, anon;
revoke all on function public.reset_identity_key(text, text, boolean) from public, anon;
grant execute on function public.claim_identity_key(uuid, text) to authenticated;
grant execute on function public.reset_identity_key(text, text, boolean) to authenticated;
